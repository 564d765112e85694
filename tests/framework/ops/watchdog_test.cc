// The monitor under a service manager's eyes: a notification socket bound by the test receives
// READY, STATUS and watchdog pings while the real runner serves the scripted gateway, and the
// pings stop while the command loop is held inside a handler, then come back when it is let go.

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "framework/ops/monitor.h"
#include "framework/rpc/runner.h"
#include "tests/framework/rpc/recording_agent.h"
#include "tests/framework/rpc/stream_fixture.h"
#include "tests/support/gateway/gateway_fixture.h"
#include "tests/support/notify/notify_socket.h"

namespace {

using namespace std::chrono_literals;

// Holds the handler that runs it until Release.
class Latch {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  bool WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(notify.Bound());
    setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);  // pinged every 100 ms
    unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
  support::NotifySocket notify;
};

TEST_F(Watchdog, PingsStopWhileTheCommandLoopIsStuckAndComeBackAfter) {
  ops::MonitorOptions mopts;
  mopts.stallLimit = 1s;
  auto monitor = ops::Monitor::Start(mopts);
  ASSERT_TRUE(monitor) << monitor.error().Message();
  auto& mon = **monitor;

  gatewaysim::ScriptedGateway gw;
  gw.SetGreeting(support::ReadyGreeting());
  ASSERT_FALSE(gw.Start());
  Latch latch;
  auto agent = std::make_shared<support::RecordingAgent>();
  agent->SetAnswer([&](const support::AgentCall& c) -> utils::Error {
    if (c.kind == "write") latch.Hold();
    return {};
  });

  rpc::RunnerOptions opts;
  opts.handleSignals = false;
  opts.started = [&] { mon.Ready(); };
  auto cfg = support::TestConfig();
  cfg.Gateway = gw.Address();
  auto runner = rpc::NewClient(cfg, opts);
  auto [root, cancel] = utils::Context::WithCancel(utils::Context::Background());
  std::thread run([&, root = root] {
    runner->Run(agent, root);
    mon.Stopping();
  });

  EXPECT_TRUE(notify.WaitFor("READY=1", 10s));
  // The agent here has no broker: the gateway side is what the status shows.
  EXPECT_TRUE(notify.WaitFor("STATUS=gateway connected, broker disconnected, 0 things", 10s));
  EXPECT_GE(notify.Count("WATCHDOG=1", 1s), 3);

  ASSERT_TRUE(gw.Push(gatewaysim::WriteCommand(1, "setpoint", google::protobuf::Value())));
  ASSERT_TRUE(latch.WaitHeld(5s));
  // Busy with one command beyond the limit: no more pings, and the status and /healthz say why.
  auto stalled = notify.WaitFor("commands loop stalled", 5s);
  ASSERT_TRUE(stalled);
  EXPECT_NE(stalled->find("STATUS=gateway connected, broker disconnected, 0 things, commands loop stalled"),
            std::string::npos)
      << *stalled;
  EXPECT_EQ(notify.Count("WATCHDOG=1", 1500ms), 0);
  auto health = mon.Health();
  EXPECT_EQ(health.status, 503);
  // Commands are handled on the completion thread: a stuck one holds the completions too.
  EXPECT_EQ(health.body, "loop stalled: commands, completions\n");

  latch.Release();
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 2s));
  EXPECT_EQ(mon.Health().status, 200);

  cancel();
  run.join();
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 2s));
}

// A loop busy with one item too long is stalled; waiting for a peer inside an item (the broker
// dial) is not.
TEST(Loops, ALongItemStallsAWaitForAPeerDoesNot) {
  ops::MonitorOptions mopts;
  mopts.metricsAddress = "127.0.0.1:0";  // the endpoint keeps the sampling going
  mopts.stallLimit = 200ms;
  mopts.tick = 20ms;
  auto monitor = ops::Monitor::Start(mopts);
  ASSERT_TRUE(monitor) << monitor.error().Message();
  auto& mon = **monitor;
  {
    ops::Busy item(ops::Loop::kDelivery);
    std::this_thread::sleep_for(400ms);
    auto h = mon.Health();
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body, "loop stalled: delivery\n");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mon.Health().status, 200);
  {
    ops::Busy item(ops::Loop::kDelivery);
    ops::Waiting dial(ops::Loop::kDelivery);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(mon.Health().status, 200) << mon.Health().body;
  }
}

TEST(Status, CountsThingsWithThousandsSeparators) {
  for (auto [n, text] : {std::pair<uint64_t, const char*>{0, "0"}, {999, "999"}, {1234, "1,234"},
                         {1234567, "1,234,567"}, {100000, "100,000"}}) {
    EXPECT_EQ(ops::Thousands(n), text) << n;
  }
}

}  // namespace
