// The runner against the scripted gateway: back-off, the ends of a run, signals, and shutdown
// in bounded time from every state. Back-off intervals are shortened and the clock the back-off
// reads is fake, so nothing here sleeps for the real waits.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/rpc/runner.h"
#include "framework/rpc/status.h"
#include "tests/support/clock/fake_clock.h"
#include "tests/support/logs/log_capture.h"
#include "tests/support/net/loopback.h"
#include "tests/framework/rpc/stream_fixture.h"

namespace support {
namespace {

using gateway::ComState;
using gatewaysim::ComStateCommand;
using Clock = std::chrono::steady_clock;

// Apart from the configuration check at the end, the tests here start a runner on its own thread,
// push it from outside by ending streams, sending commands or cancelling, and then judge it by
// three records: the captured log, the gateway's snapshot and the agent's calls. Running owns that
// thread and tells when Run returned, while the fixture owns the gateway, the log and the agent.
// Scripted answers and the fake clock must be in place before a Running is built, because its
// thread starts at once. Steps are ordered by waiting for a log line or a gateway count before the
// next action.
rpc::RunnerOptions Quick() {
  rpc::RunnerOptions o;
  // The first wait after a failure is already doubled: 1 ms here gives 2 ms, then 4, 8, 16 and 32,
  // and the next, 64, is cut to the 60 ms maximum.
  o.initialInterval = 1ms;
  o.maxInterval = 60ms;
  o.dialPause = 20ms;
  o.handleSignals = false;
  return o;
}

// Runs a runner on a thread of its own under a root token the test can cancel.
class Running {
 public:
  Running(const std::string& address, rpc::RunnerOptions opts, std::shared_ptr<RecordingAgent> a)
      : agent(std::move(a)) {
    auto cfg = TestConfig();
    cfg.Gateway = address;
    runner = rpc::NewClient(cfg, opts);
    std::tie(root, cancelRoot) = utils::Context::WithCancel(utils::Context::Background());
    // Started in the constructor body, when the mutex, the condition variable and the flag already
    // exist although they are declared after the thread. In the initializer list the thread could
    // touch them before they were constructed.
    thread = std::thread([this] {
      runner->Run(agent, root);
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
  }
  // Cancelling comes before the join, or a run that is still serving would keep the join waiting.
  // Tests that have cancelled already cancel a second time here. The join also keeps the members
  // alive until the thread has finished with them.
  ~Running() {
    cancelRoot();
    thread.join();
  }
  // The predicate reads the flag under the lock, so a run that ended before the call returns true
  // at once and the question can be asked again. False means only that the time ran out.
  bool Ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
  // Time from now until Run returned, or more than `limit` when it did not.
  Clock::duration Stop(std::function<void()> how, std::chrono::milliseconds limit = 5s) {
    // The clock starts before the stop action, so the time that action takes counts too. With the
    // default limit of 5 s, a run that does not end yields 6 s, which fails a check such as "less
    // than 2 s" without a separate error path.
    auto start = Clock::now();
    how();
    if (!Ended(limit)) return limit + 1s;
    return Clock::now() - start;
  }

  std::shared_ptr<RecordingAgent> agent;
  std::unique_ptr<baseagent::Runnable> runner;
  utils::Context root;
  utils::CancelFunc cancelRoot;

 private:
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class Runner : public ::testing::Test {
 protected:
  // Start returns an error value that tests true on failure, hence the negated assertion.
  void SetUp() override { ASSERT_FALSE(gw.Start()); }
  // Ends each of the next `n` command streams as soon as it opens.
  std::thread EndStreams(int n, grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"),
                         std::function<void(int)> before = nullptr) {
    // Everything but the fixture is captured by value because the thread outlives this call. The
    // caller has to join it before the test ends.
    return std::thread([this, n, status, before] {
      for (int i = 1; i <= n; ++i) {
        // The count is of openings since the gateway started, not of streams open now, so waiting
        // for i picks out the i-th stream. If it does not open within 10 s the thread gives up,
        // which keeps the caller's join bounded.
        if (!gw.WaitStreamOpenings(i, 10s)) return;
        // Runs while stream i is open and before it is ended, so a clock moved here is seen by the
        // runner as time the stream lasted.
        if (before) before(i);
        gw.EndStream(status);
      }
    });
  }
  std::vector<double> Backoffs(const LogCapture& logs) {
    std::vector<double> b;
    // The field is in seconds. Scaling and rounding to whole milliseconds lets the tests compare
    // doubles exactly: 0.032 becomes 32.
    for (const auto& l : logs.With("Restart")) b.push_back(std::round(l.fields["backoff"].get<double>() * 1000));
    return b;
  }
  std::vector<uint64_t> Retries(const LogCapture& logs) {
    std::vector<uint64_t> r;
    for (const auto& l : logs.With("Restart")) r.push_back(l.fields["retry"].get<uint64_t>());
    return r;
  }

  // Declared first, so it exists before the gateway and the agent and is destroyed after them.
  LogCapture logs;
  gatewaysim::ScriptedGateway gw;
  std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
};

TEST_F(Runner, StreamsThatEndAtOnceBackOffUntilTheLimit) {
  FakeClock clock;  // frozen: no stream outlasts its wait
  // Eleven ends are needed to reach the limit: the first ten each lead to a restart, and the
  // eleventh ends the run with "max retries reached".
  auto ends = EndStreams(11);
  Running run(gw.Address(), Quick(), agent);
  ASSERT_TRUE(run.Ended(20s));
  ends.join();

  EXPECT_EQ(Backoffs(logs), (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  EXPECT_EQ(Retries(logs), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto restart = logs.With("Restart");
  ASSERT_FALSE(restart.empty());
  EXPECT_EQ(restart[0].level, "warn");
  auto agentError = logs.With("Agent error");
  ASSERT_EQ(agentError.size(), 1u);
  EXPECT_EQ(agentError[0].fields["error"], "max retries reached");
  EXPECT_EQ(logs.Count("Gateway communication error"), 11u);
  EXPECT_EQ(gw.Snapshot().stream_openings, 11);
  EXPECT_EQ(agent->Count("initialize"), 11u);
  EXPECT_EQ(agent->Count("close"), 11u);
  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_EQ(logs.Lines().back().message, "Exiting");
}

TEST_F(Runner, AStreamThatOutlastsItsWaitStartsTheBackOffAgain) {
  FakeClock clock;
  auto ends = EndStreams(3, grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"), [&](int i) {
    // Stream 1 ends at once: wait 2 ms, retry 1. Stream 2 appears to last an hour, longer than its
    // wait, so the wait falls back to the initial 1 ms and the retry count to 1. Stream 3 ends at
    // once again and doubles it to 2 ms, retry 2.
    if (i == 2) clock.Advance(1h);
  });
  Running run(gw.Address(), Quick(), agent);
  ASSERT_TRUE(logs.WaitCount("Restart", 3, 10s));
  ends.join();
  // A fourth stream may open after the third restart and nobody ends it, so the run has to be
  // cancelled.
  run.cancelRoot();
  ASSERT_TRUE(run.Ended(2s));
  auto b = Backoffs(logs);
  b.resize(3);
  EXPECT_EQ(b, (std::vector<double>{2, 1, 2}));
  auto r = Retries(logs);
  r.resize(3);
  EXPECT_EQ(r, (std::vector<uint64_t>{1, 1, 2}));
}

TEST_F(Runner, TheGatewayRefusingTheAgentEndsTheRun) {
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::FAILED_PRECONDITION}) {
    SCOPED_TRACE(rpc::CodeName(code));
    // Log, gateway and agent are made anew for each code, so the counts below start from zero in
    // both passes.
    LogCapture runLogs;
    gatewaysim::ScriptedGateway refusing;
    ASSERT_FALSE(refusing.Start());
    auto a = std::make_shared<RecordingAgent>();
    std::thread end([&] {
      if (refusing.WaitStreamOpenings(1, 10s)) refusing.EndStream(grpc::Status(code, "unknown agent"));
    });
    Running run(refusing.Address(), Quick(), a);
    ASSERT_TRUE(run.Ended(10s));
    end.join();
    EXPECT_EQ(refusing.Snapshot().stream_openings, 1);
    EXPECT_EQ(runLogs.Count("Gateway communication error"), 1u);
    // Unlike UNAVAILABLE, these two codes skip the back-off entirely: one stream, one error, no
    // restart.
    EXPECT_EQ(runLogs.Count("Restart"), 0u);
    auto agentError = runLogs.With("Agent error");
    ASSERT_EQ(agentError.size(), 1u);
    EXPECT_NE(agentError[0].fields["error"].get<std::string>().find("unknown agent"), std::string::npos);
    EXPECT_EQ(runLogs.Lines().back().message, "Exiting");
    EXPECT_EQ(a->Count("initialize"), 1u);
    EXPECT_EQ(a->Count("close"), 1u);
  }
}

TEST_F(Runner, AFailedInitializeClosesTheAgentAndEndsTheRun) {
  // Set before the run starts, since initialize may be called as soon as its thread is running. An
  // empty Error means success, so the close that follows does not fail as well.
  agent->SetAnswer([](const AgentCall& c) {
    return c.kind == "initialize" ? utils::Error::New("broker unreachable") : utils::Error();
  });
  Running run(gw.Address(), Quick(), agent);
  ASSERT_TRUE(run.Ended(10s));
  auto agentError = logs.With("Agent error");
  ASSERT_EQ(agentError.size(), 1u);
  // The logged error is this fixed text, not the "broker unreachable" the agent returned.
  EXPECT_EQ(agentError[0].fields["error"], "agent initialization failed, canceling");
  EXPECT_EQ(agent->Kinds(), (std::vector<std::string>{"initialize", "close"}));
  // The agent is initialized before the command stream is opened, so a failure there leaves the
  // gateway without a single opening.
  EXPECT_EQ(gw.Snapshot().stream_openings, 0);
}

TEST_F(Runner, AnUnexpectedFailureIsLoggedAndEndsTheRunNormally) {
  // The return type is spelled out because nullptr alone would not be deduced as an Error.
  agent->SetAnswer([](const AgentCall& c) -> utils::Error {
    if (c.kind == "initialize") throw std::runtime_error("broken agent");
    return nullptr;
  });
  Running run(gw.Address(), Quick(), agent);
  ASSERT_TRUE(run.Ended(10s));
  auto critical = logs.With("Critical error: broken agent");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].level, "error");
  EXPECT_TRUE(critical[0].fields.is_null());
  // An exception takes another path than a returned error: it is logged with its text in the
  // message and no fields, and the "Agent error" line is left out.
  EXPECT_EQ(logs.Count("Agent error"), 0u);
  EXPECT_EQ(logs.Lines().back().message, "Exiting");
}

// Dialled again every pause; the identical lines of the attempts are summarised, one pair per
// interval carrying the count of attempts since.
TEST_F(Runner, ARefusedGatewayIsDialledAgainWithoutCountingRestarts) {
  auto opts = Quick();
  opts.dialPause = 500ms;
  // Attempts fall at about 0, 500 and 1000 ms. The first is written, the second lies within the
  // 900 ms interval and is only counted, and the third is past it and is written with repeats 2,
  // counting itself and the one left out.
  opts.repeatInterval = 900ms;
  Running run("127.0.0.1:" + std::to_string(support::FreePort()), opts, agent);
  auto start = Clock::now();
  ASSERT_TRUE(logs.WaitCount("Gateway connection failed", 2, 10s));
  // Refused at once (far below the 30 s dial limit), then the 500 ms pause each time: the
  // second line is the attempt at 1 s, the second of the interval.
  EXPECT_LT(Clock::now() - start, 10s);
  // The start is read after the run's thread was launched, so the bound sits 100 ms below the
  // expected second.
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(run.Stop(run.cancelRoot), 2s);
  EXPECT_EQ(logs.Count("Restart"), 0u);
  auto failed = logs.With("Gateway connection failed");
  EXPECT_EQ(failed[0].level, "warn");
  EXPECT_FALSE(failed[0].fields.contains("repeats"));
  EXPECT_EQ(failed[1].fields["repeats"], 2) << failed[1].fields.dump();
  EXPECT_EQ(failed[1].fields["error"], failed[0].fields["error"]);
  auto connecting = logs.With("Connecting to the gateway");
  ASSERT_GE(connecting.size(), 2u);
  EXPECT_EQ(connecting[1].fields["repeats"], 2) << connecting[1].fields.dump();
  // Without a connection the agent is neither initialized nor closed.
  EXPECT_TRUE(agent->Calls().empty());
  EXPECT_EQ(logs.Lines().back().message, "Exiting");
}

// The gateway answers again: what was left out is counted at once, then the connection, and the
// next failure after it is written at once however soon it comes.
TEST_F(Runner, SummarisedFailuresEndWhenTheGatewayAnswers) {
  const int port = support::FreePort();
  auto opts = Quick();
  // Far longer than the test, so a summary can only be caused by the gateway answering, not by the
  // interval running out.
  opts.repeatInterval = 10min;
  Running run("127.0.0.1:" + std::to_string(port), opts, agent);
  ASSERT_TRUE(logs.WaitCount("Gateway connection failed", 1, 10s));
  std::this_thread::sleep_for(200ms);  // lets a few more attempts fail (20 ms apart) before it answers
  gatewaysim::ScriptedGateway back({.listen = "127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(back.Start());
  ASSERT_TRUE(logs.WaitCount("Connected to the gateway", 1, 10s));
  // Waiting for the stream as well as the log line makes sure the runner is past connecting before
  // the gateway goes away.
  ASSERT_TRUE(back.WaitStreamOpen(10s));
  back.Stop();  // gone again: refused at once
  // Three failures: the first one whole, the summary written when the gateway answered, and the
  // new one after it stopped.
  ASSERT_TRUE(logs.WaitCount("Gateway connection failed", 3, 10s));
  std::vector<std::string> seen;
  for (const auto& l : logs.Lines()) {
    if (l.message == "Connecting to the gateway" || l.message == "Gateway connection failed" ||
        l.message == "Connected to the gateway") {
      seen.push_back(l.message + (l.fields.contains("repeats") ? " (repeats)" : ""));
    }
  }
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{"Connecting to the gateway", "Gateway connection failed",
                                      "Connecting to the gateway (repeats)", "Gateway connection failed (repeats)",
                                      "Connected to the gateway", "Connecting to the gateway"}));
  // A slow machine may still connect once to the gateway that is stopping; the first failure
  // after the connection is written whole all the same.
  auto failure = std::find_if(seen.begin() + 5, seen.end(),
                              [](const std::string& m) { return m.starts_with("Gateway connection failed"); });
  ASSERT_NE(failure, seen.end());
  // The search by prefix would also stop at a line marked "(repeats)", so it is this equality that
  // shows the failure was not summarised.
  EXPECT_EQ(*failure, "Gateway connection failed");
  EXPECT_LT(run.Stop(run.cancelRoot), 2s);
}

TEST_F(Runner, ADialThatGetsNoAnswerGivesUpAtItsLimit) {
  SilentListener silent;
  auto opts = Quick();
  opts.dial.timeout = 300ms;
  Running run(silent.Address(), opts, agent);
  auto start = Clock::now();
  ASSERT_TRUE(logs.WaitCount("Gateway connection failed", 1, 10s));
  // 50 ms below the limit, because the dial may have begun before the start was read.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(logs.With("Gateway connection failed")[0].fields["error"], "context deadline exceeded");
}

struct StopCase {
  const char* name;
  int signal;  // 0: cancel the root token
};

// GoogleTest finds this by argument lookup and prints the name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWhileServing : public Runner, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileServing, ClosesTheAgentOnceAndExits) {
  auto opts = Quick();
  // Signals are handled only in the cases that send one. Without a handler the default action of
  // these signals would end the whole test program.
  opts.handleSignals = GetParam().signal != 0;
  Running run(gw.Address(), opts, agent);
  ASSERT_TRUE(gw.WaitAcks(1, 10s));
  // A failed command reaches the watcher.
  ASSERT_TRUE(gw.Push(gatewaysim::ConfigCommand(7, {})));
  // The failure is logged but does not end the run: the stop below still finds it serving, and no
  // restart follows.
  ASSERT_TRUE(logs.WaitCount("Runtime error", 1));
  EXPECT_EQ(logs.With("Runtime error")[0].fields["error"], "empty configuration");

  auto took = run.Stop([&] {
    if (GetParam().signal) {
      // Sent to the process as a whole, so it may arrive on any thread that does not block it, not
      // necessarily the runner's.
      kill(getpid(), GetParam().signal);
    } else {
      run.cancelRoot();
    }
  });
  EXPECT_LT(took, 2s);
  EXPECT_EQ(agent->Count("initialize"), 1u);
  EXPECT_EQ(agent->Count("close"), 1u);
  EXPECT_EQ(logs.Count("Restart"), 0u);
  EXPECT_EQ(logs.Lines().back().message, "Exiting");
  // Waited for rather than read once, since the gateway may notice the closed stream slightly
  // after Run has returned.
  EXPECT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return r.open_streams == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Ends, StopWhileServing,
                         ::testing::Values(StopCase{"RootToken", 0}, StopCase{"SIGTERM", SIGTERM},
                                           StopCase{"SIGINT", SIGINT}, StopCase{"SIGHUP", SIGHUP},
                                           StopCase{"SIGQUIT", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shutdown from states where something blocks: the run must end within 2 s of the cancellation.
TEST_F(Runner, ShutdownIsBoundedFromEveryWaitingState) {
  struct Case {
    const char* name;
    // Both steps return void, which the fatal assertions used in reach require.
    std::function<void(rpc::RunnerOptions&)> configure;
    // Brings the run into the state.
    std::function<void(gatewaysim::ScriptedGateway&, RecordingAgent&)> reach;
    bool connects;
  };
  SilentListener silent;

  const std::vector<Case> cases = {
      {"dialling a gateway that never answers", [](rpc::RunnerOptions&) {},
       [&](gatewaysim::ScriptedGateway&, RecordingAgent&) {
         // The log is shared by all the cases and its counts add up, so this case has to come
         // first: later runs write the same line, and the wait would then be over before their own
         // dial.
         ASSERT_TRUE(logs.WaitCount("Connecting to the gateway", 1));
       },
       false},
      {"waiting to restart", [](rpc::RunnerOptions& o) { o.initialInterval = o.maxInterval = 1h; },
       [&](gatewaysim::ScriptedGateway& g, RecordingAgent&) {
         ASSERT_TRUE(g.WaitAcks(1, 10s));
         g.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"));
         // With both intervals at one hour the doubled wait is capped to one hour, so after this
         // line only the cancellation can end the wait in time.
         ASSERT_TRUE(logs.WaitCount("Restart", 1));
       },
       true},
      {"inside a synchronous request", [](rpc::RunnerOptions&) {},
       [&](gatewaysim::ScriptedGateway& g, RecordingAgent& a) {
         g.SetSyncHandler([](const gatewaysim::CommandRequestRecord&, const utils::Context& ctx) {
           // The 30 s here and the 60 s of the request are both well above the 2 s bound, so
           // neither can be what ends the run.
           ctx.WaitFor(30s);
           return gatewaysim::SyncReply{};
         });
         // Handlers never wait: the request's answer would come later, through its handler.
         a.SetAnswer([&a](const AgentCall& c) -> utils::Error {
           if (c.kind == "thing") a.Service()->RequestCommand({}, 60s, [](baseagent::Answer) {});
           return nullptr;
         });
         ASSERT_TRUE(g.WaitAcks(1, 10s));
         gateway::AgentCommand thing;
         // Touching the mutable accessor marks the empty message as present, which is what selects
         // this kind of command.
         thing.mutable_thing();
         ASSERT_TRUE(g.Push(thing));
         // Once the gateway has recorded the request it is known to be outstanding when the run is
         // cancelled.
         ASSERT_TRUE(g.WaitFor([](const gatewaysim::Records& r) { return !r.sync_requests.empty(); }, 10s));
       },
       true},
      {"replaying held actions", [](rpc::RunnerOptions&) {},
       [&](gatewaysim::ScriptedGateway& g, RecordingAgent& a) {
         // An action waiting for the broker, as the agent's do: its answer never comes.
         a.HoldReplies(true);
         ASSERT_TRUE(g.WaitAcks(1, 10s));
         g.Push(ComStateCommand(ComState::INITIALIZE));
         // Sent between INITIALIZE and READY, so it is held first and reaches the agent only in
         // the replay, which the wait below confirms.
         g.Push(gatewaysim::ActionCommand(7, "run", "a1", {}));
         g.Push(ComStateCommand(ComState::READY));
         ASSERT_TRUE(a.WaitCount("action", 1));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gatewaysim::ScriptedGateway g;
    ASSERT_FALSE(g.Start());
    auto a = std::make_shared<RecordingAgent>();
    auto opts = Quick();
    c.configure(opts);
    // Only the dialling case uses the silent listener, which accepts no conversation and so keeps
    // the run from ever reaching its agent.
    Running run(c.connects ? g.Address() : silent.Address(), opts, a);
    c.reach(g, *a);
    EXPECT_LT(run.Stop(run.cancelRoot), 2s);
    if (c.connects) {
      EXPECT_EQ(a->Count("close"), 1u);
    }
    EXPECT_EQ(logs.Lines().back().message, "Exiting");
  }
}

TEST(RunnerGuard, AnIncompleteConfigurationStopsTheProgram) {
  // This style runs the death test in a freshly started process, which avoids forking while other
  // threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cfg = TestConfig();
  for (auto field : {&agentconfig::Config::Id, &agentconfig::Config::Token, &agentconfig::Config::Gateway,
                     &agentconfig::Config::Type}) {
    // Each pass empties one field of a complete copy, so the exit can be put down to that field
    // alone.
    auto broken = cfg;
    broken.*field = "";
    EXPECT_DEATH(rpc::NewClient(broken), "invalid agent configuration");
  }
}

}  // namespace
}  // namespace support
