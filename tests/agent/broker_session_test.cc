// The broker session across a gateway restart: the agent's broker connection ends with the
// gateway connection; with a persistent session the broker keeps what devices publish at QoS 1
// meanwhile and delivers it once the agent is READY again.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "framework/kinds/type.h"
#include "tests/support/gateway/records.h"
#include "tests/support/harness/harness.h"

namespace support {
namespace {

using gateway::ComState;

// INITIALIZE announcing thing 100, the device dev-1, with its property "n" (a value that needs no
// property creation goes straight through), with or without the READY that follows.
std::vector<gateway::AgentCommand> Greeting(bool ready) {
  std::vector<gateway::AgentCommand> g = {
      gatewaysim::ComStateCommand(ComState::INITIALIZE), gatewaysim::ThingCommand(100),
      gatewaysim::ConfigCommand(100, StructOf(R"({"identifier":"dev-1","format":"json"})")),
      gatewaysim::PropertyCommand(100, "n")};
  if (ready) g.push_back(gatewaysim::ComStateCommand(ComState::READY));
  return g;
}

// How often each value of property "n" of thing 100 reached the gateway.
std::map<int, int> Seen(const gatewaysim::Records& r) {
  std::map<int, int> seen;
  for (const auto& update : Updates(r, 100)) {
    for (const auto& d : update) {
      if (d.property == "n") ++seen[static_cast<int>(d.value.number_value())];
    }
  }
  return seen;
}

TEST(BrokerSession, WhatDevicesPublishWhileTheGatewayIsAwayWaitsForReadyWhenPersistent) {
  struct Case {
    const char* name;
    zmqtt::BrokerSession session;
    bool kept;  // the values published while the gateway was away reach it
  };
  for (const auto& c : {Case{"clean", zmqtt::BrokerSession::kClean, false},
                        Case{"persistent", zmqtt::BrokerSession::kPersistent, true}}) {
    SCOPED_TRACE(c.name);
    HarnessOptions opts;
    opts.greeting = Greeting(/*ready=*/true);
    opts.session = c.session;
    AGENT_HARNESS(h, opts);
    auto publish = [&](int from, int to) {
      for (int n = from; n <= to; ++n) h.Publish(h.Topic("dev-1"), R"({"n":)" + std::to_string(n) + "}");
    };
    publish(1, 5);
    ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return Seen(r).size() == 5; })) << h.Logs().Text();

    // The next connection stays in INITIALIZE until the test says READY.
    h.Gateway().SetGreeting(Greeting(/*ready=*/false));
    ASSERT_TRUE(h.Gateway().EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
    ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) {
      size_t acks = 0;
      for (const auto& a : r.acks) acks += a.stream == 2;
      return acks >= 5;  // its own opening acknowledgement, then the four commands
    }));
    auto closed = [&] {
      auto log = h.Broker().Log();
      return log.find("Client agent-under-test disconnected") != std::string::npos ||
             log.find("Client agent-under-test closed its connection") != std::string::npos;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s; !closed() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(closed()) << h.Broker().Log();

    publish(6, 25);  // while the agent has no broker connection
    ASSERT_TRUE(h.Gateway().Push(gatewaysim::ComStateCommand(ComState::READY)));
    // Subscribed, and taking messages (a clean session takes them only once the dial is over).
    ASSERT_TRUE(h.WaitRecords(
        [&](const gatewaysim::Records&) { return h.Logs().Count("Connected to MQTT broker") == 2 && h.Agent().ready(); }));
    publish(26, 30);
    // Sends may overtake one another: every value expected, not only the last one.
    const size_t expected = c.kept ? 30 : 10;
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Seen(r).size() >= expected; }, 20s))
        << h.Logs().Text();

    auto seen = Seen(h.Records());
    int duplicates = 0;
    for (int n = 1; n <= 30; ++n) {
      bool meanwhile = n >= 6 && n <= 25;
      EXPECT_EQ(seen.contains(n), c.kept || !meanwhile) << "value " << n;
      duplicates += seen.contains(n) ? seen[n] - 1 : 0;
    }
    // Nothing was in flight when the stream ended: nothing comes twice.
    EXPECT_EQ(duplicates, 0);
  }
}

}  // namespace
}  // namespace support
