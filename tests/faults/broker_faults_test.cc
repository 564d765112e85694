// The agent while its broker connection fails: the broker frozen past the keep-alive, the route
// to it black-holed, the connection reset. Each time the loss is seen, a write waiting on the
// broker fails within its wait, and once the fault is over the agent reconnects, subscribes
// again and the device's data reach the gateway again.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/harness/harness.h"
#include "tests/support/proxy/tcp_proxy.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Puts a fault proxy of the test's between the agent and the broker; `error` tells why not.
std::function<std::string(const std::string&)> ThroughProxy(std::unique_ptr<support::TcpProxy>& proxy,
                                                            std::string& error) {
  return [&proxy, &error](const std::string& real) {
    auto p = support::TcpProxy::Start(std::stoi(real.substr(real.rfind(':') + 1)));
    if (!p) {
      error = p.error().Message();
      return real;
    }
    proxy = std::move(*p);
    return proxy->Address();
  };
}

size_t ConnectedReports(const Harness& h) {
  size_t n = 0;
  for (const auto& l : h.Logs().With("MQTT status")) n += l.Field("status") == "connected";
  return n;
}

struct Case {
  const char* name;
  std::function<void(Harness&, support::TcpProxy&)> fault, heal;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"broker frozen beyond the keep-alive", [](Harness& h, support::TcpProxy&) { h.Broker().Pause(); },
     [](Harness& h, support::TcpProxy&) { h.Broker().Resume(); }},
    {"route black-holed", [](Harness&, support::TcpProxy& p) { p.BlackHole(); },
     [](Harness&, support::TcpProxy& p) { p.Pass(); }},
    {"connection reset", [](Harness&, support::TcpProxy& p) { p.Reset(); },
     [](Harness&, support::TcpProxy& p) { p.Pass(); }},
};

class BrokerFault : public ::testing::TestWithParam<Case> {};

TEST_P(BrokerFault, IsSeenWritesFailInTimeAndTheAgentRecovers) {
  const Case& c = GetParam();
  {
    std::unique_ptr<support::TcpProxy> proxy;
    HarnessOptions opts;
    opts.agent.publishTimeout = 1s;
    // A short keep-alive and reconnection interval keep the test short; the path is the same.
    opts.agent.factory = [](const zmqtt::ClientOptions& o) {
      auto quick = o;
      quick.keep_alive = 1s;
      quick.max_retry_interval = 1s;
      return zmqtt::NewPahoClient(quick);
    };
    std::string proxy_error;
    opts.brokerVia = ThroughProxy(proxy, proxy_error);
    AGENT_HARNESS(h, opts);
    ASSERT_EQ(proxy_error, "");
    uint64_t thing = h.RegisterOnline("dev-1");
    const size_t connected = ConnectedReports(h);

    c.fault(h, *proxy);
    // The publish never completes: the write fails after its wait instead of hanging.
    auto start = Clock::now();
    auto ack = h.Command(gatewaysim::WriteCommand(thing, "t", ValueOf("5")), 10s);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), "publish-failed");
    ASSERT_TRUE(h.WaitState(thing, "warning"));

    // Seen as a lost connection.
    ASSERT_TRUE(h.WaitState(thing, "error", 1, 15s)) << h.Logs().Text();
    std::string reason;
    for (const auto& s : States(h.Records(), thing))
      if (s.status == "error") reason = s.reason;
    EXPECT_TRUE(reason.starts_with("MQTT connection-lost; ")) << reason;

    c.heal(h, *proxy);
    ASSERT_TRUE(h.Logs().WaitFor(
        [](const LogLine& l) { return l.message == "MQTT status" && l.Field("status") == "connected"; }, connected + 1,
        30s))
        << h.Logs().Text();
    ASSERT_EQ(h.ReconnectDevice(), "");
    // Subscribed again: the device's next data bring it back online.
    size_t seen = Updates(h.Records(), thing).size();
    h.Publish(h.Topic("dev-1"), R"({"t":2})");
    ASSERT_TRUE(h.WaitState(thing, "online", 2)) << h.Logs().Text();
    EXPECT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Updates(r, thing).size() > seen; }));
    // And writes reach the device again.
    ack = h.Command(gatewaysim::WriteCommand(thing, "t", ValueOf("6")));
    EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
    const std::string write_topic = h.Topic("dev-1") + "/write";
    EXPECT_TRUE(h.Device()
                    .WaitFor([&](const support::ProbeMessage& m) {
                      return m.topic == write_topic && m.payload.find('6') != std::string::npos;
                    }, 5s)
                    .has_value());
    EXPECT_EQ(h.Agent().Dropped(), 0u);
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const char* names[] = {"BrokerFrozen", "RouteBlackHoled", "ConnectionReset"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokerFault, ::testing::ValuesIn(kCases), CaseName);

// READY dials the broker: while the broker does not answer, READY stays unacknowledged and the
// command behind it unread; once the dial ends, READY is acknowledged, then that command.
TEST(BrokerDial, ReadyIsAcknowledgedWhenTheDialEnds) {
  std::unique_ptr<support::TcpProxy> proxy;
  std::string proxy_error;
  HarnessOptions opts;
  opts.greeting = {gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE)};
  opts.brokerVia = ThroughProxy(proxy, proxy_error);
  AGENT_HARNESS(h, opts);
  ASSERT_EQ(proxy_error, "");
  gateway::AgentCommand thing;
  thing.mutable_thing()->mutable_id()->set_thingid(42);

  proxy->BlackHole();
  const size_t ready = h.Push(gatewaysim::ComStateCommand(gateway::ComState::READY));
  const size_t after = h.Push(thing);
  ASSERT_TRUE(h.Logs().WaitCount("Connecting to broker", 1));
  ASSERT_TRUE(h.Logs().WaitFor([](const LogLine& l) { return l.message == "MQTT error"; }, 1, 10s))
      << h.Logs().Text();
  EXPECT_FALSE(h.Gateway().WaitAcks(ready + 1, 300ms)) << "READY acknowledged before the dial ended";
  proxy->Pass();
  EXPECT_EQ(h.WaitAck(ready, 30s).status(), api::SUCCESS) << h.Logs().Text();
  EXPECT_EQ(h.WaitAck(after).status(), api::SUCCESS);
  EXPECT_EQ(h.Logs().Count("Connected to MQTT broker"), 1u);
  EXPECT_NE(h.RegisterOnline("dev-1"), 0u);
}

}  // namespace
}  // namespace support
