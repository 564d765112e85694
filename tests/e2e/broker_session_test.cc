// The mqtt-agent program stopped (SIGTERM) or killed (SIGKILL) while a device keeps publishing
// numbered values at QoS 1, then started again with the same command line: with a persistent
// broker session the broker keeps what was published while the agent was away.

#include <signal.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/kinds/type.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/records.h"
#include "tests/support/process/agent_process.h"
#include "tests/support/process/peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often each value of property "n" of thing 100 reached the gateway.
std::map<int, int> Seen(const gatewaysim::Records& r) {
  std::map<int, int> seen;
  for (const auto& update : support::Updates(r, 100)) {
    for (const auto& d : update) {
      if (d.property == "n") ++seen[static_cast<int>(d.value.number_value())];
    }
  }
  return seen;
}

// Publishes {"n":1}, {"n":2}, ... at QoS 1 on its own thread, each acknowledged by the broker
// before the next; Sent() is the last one acknowledged.
class Device {
 public:
  explicit Device(support::Probe& probe)
      : thread_([this, &probe](std::stop_token st) {
          for (int n = 1; !st.stop_requested(); ++n) {
            if (auto err = probe.Publish("/device/dev-1", R"({"n":)" + std::to_string(n) + "}", 1)) {
              failed_ = true;
              return;
            }
            sent_.store(n);
            std::this_thread::sleep_for(20ms);  // a pace within what a sanitizer build takes, not a condition
          }
        }) {}
  int Sent() const { return sent_.load(); }
  bool Failed() const { return failed_.load(); }
  // Waits until `n` values more than now were acknowledged.
  bool WaitMore(int n, std::chrono::milliseconds limit) const {
    int target = Sent() + n;
    for (auto until = Clock::now() + limit; Sent() < target; std::this_thread::sleep_for(2ms)) {
      if (Failed() || Clock::now() >= until) return false;
    }
    return true;
  }
  int Stop() {
    thread_.request_stop();
    thread_.join();
    return Sent();
  }

 private:
  std::atomic<int> sent_{0};
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

TEST(MqttAgentBrokerSession, AnAgentStartedAgainGetsWhatWasPublishedWhileItWasAway) {
  struct Case {
    const char* session;
    int signal;
  };
  for (const auto& c : {Case{"persistent", SIGTERM}, Case{"persistent", SIGKILL}, Case{"clean", SIGKILL}}) {
    const bool persistent = std::string(c.session) == "persistent";
    SCOPED_TRACE(std::string(c.session) + (c.signal == SIGKILL ? " SIGKILL" : " SIGTERM"));
    support::ProgramPeers peers;
    ASSERT_EQ(peers.Start(), "");
    // Every connection announces the device and its property: its values need no request first.
    peers.gw.SetGreeting({gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE), gatewaysim::ThingCommand(100),
                          gatewaysim::ConfigCommand(100, support::StructOf(R"({"identifier":"dev-1","format":"json"})")),
                          gatewaysim::PropertyCommand(100, "n"), gatewaysim::ComStateCommand(gateway::ComState::READY)});
    auto probe = support::Probe::Connect(peers.broker->Port());
    ASSERT_TRUE(probe) << probe.error().Message();
    // The same command line both times: without client-id, the persistent session's id comes
    // from the agent id.
    const std::vector<std::string> args = {"--id",     "agent-e2e",  "--token",          "secret",
                                           "--gateway", peers.gw.Address(), "--broker", peers.broker->Address(),
                                           "--broker-session", c.session};
    auto first = std::make_unique<support::AgentProcess>(args);
    ASSERT_TRUE(first->WaitOutput("Connected to MQTT broker", 20s)) << first->Output();

    Device device(**probe);
    ASSERT_TRUE(peers.gw.WaitFor([](const gatewaysim::Records& r) { return Seen(r).size() >= 10; }, 30s))
        << first->Output();
    const int seenBefore = Seen(peers.gw.Snapshot()).rbegin()->first;
    first->Signal(c.signal);
    ASSERT_TRUE(first->WaitExit(10s)) << first->Output();
    const int sentAtExit = device.Sent();
    ASSERT_TRUE(device.WaitMore(30, 30s));  // published while no agent runs
    const int sentAtRestart = device.Sent();

    support::AgentProcess second(args);
    ASSERT_TRUE(second.WaitOutput("Connected to MQTT broker", 20s)) << second.Output();
    ASSERT_TRUE(peers.gw.WaitFor(
        [&](const gatewaysim::Records& r) { return !Seen(r).empty() && Seen(r).rbegin()->first > sentAtRestart + 10; },
        60s))
        << second.Output();
    const int last = device.Stop();
    ASSERT_FALSE(device.Failed());
    ASSERT_TRUE(peers.gw.WaitFor([&](const gatewaysim::Records& r) { return Seen(r).contains(last); }, 60s))
        << second.Output();
    if (persistent) {
      peers.gw.WaitFor([&](const gatewaysim::Records& r) { return static_cast<int>(Seen(r).size()) == last; }, 30s);
    }

    auto seen = Seen(peers.gw.Snapshot());
    int lost = 0, duplicates = 0, lostWhileAway = 0;
    for (int n = 1; n <= last; ++n) {
      if (!seen.contains(n)) {
        ++lost;
        // Values published while no agent ran; a killed agent also loses those it had taken
        // and not yet handed to the gateway, published before it ended.
        if (n > sentAtExit && n <= sentAtRestart) ++lostWhileAway;
        if (persistent) {
          EXPECT_TRUE(c.signal == SIGKILL && n > seenBefore && n <= sentAtExit) << "value " << n << " lost";
        }
      } else {
        duplicates += seen[n] - 1;
      }
    }
    if (persistent) {
      EXPECT_EQ(lostWhileAway, 0);
    } else {
      EXPECT_EQ(lostWhileAway, sentAtRestart - sentAtExit) << "a clean session keeps nothing";
    }
    std::cout << c.session << (c.signal == SIGKILL ? " SIGKILL" : " SIGTERM") << ": " << last << " values, " << lost
              << " lost, " << duplicates << " twice\n";
  }
}

}  // namespace
