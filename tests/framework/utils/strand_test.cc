// KeyedStrand: per-key order over a shared pool, independence of keys, the bound on waiting
// tasks, what happens to waiting tasks when the pool stops, and keys suspended by flows that
// wait for an answer without holding a thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/utils/flow.h"
#include "framework/utils/strand.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// A gate tasks can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened within the limit.
  bool Pass(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts finished tasks and lets the test wait for a number of them.
class Done {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

TEST(KeyedStrand, TasksOfAKeyRunOneAtATimeInPostingOrder) {
  Executor ex(4, 100000);
  KeyedStrand strand(ex, 100000);
  constexpr int kKeys = 6, kTasks = 300;
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, std::unique_ptr<std::atomic<int>>> inside;
  for (int k = 0; k < kKeys; ++k) inside["k" + std::to_string(k)] = std::make_unique<std::atomic<int>>(0);
  std::atomic<int> overlaps{0};
  Done done;
  // Two posting threads, each with keys of its own, interleaving the keys.
  auto poster = [&](int first) {
    for (int i = 0; i < kTasks; ++i) {
      for (int k = first; k < kKeys; k += 2) {
        std::string key = "k" + std::to_string(k);
        ASSERT_TRUE(strand.Post(key, [&, key, i] {
          if (inside[key]->fetch_add(1) != 0) ++overlaps;
          if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the other keys overtake
          {
            std::lock_guard lock(mu);
            seen[key].push_back(i);
          }
          inside[key]->fetch_sub(1);
          done.Add();
        }));
      }
    }
  };
  std::thread a(poster, 0), b(poster, 1);
  a.join();
  b.join();
  ASSERT_TRUE(done.WaitFor(kKeys * kTasks, 30s));
  EXPECT_EQ(overlaps.load(), 0);
  for (const auto& [key, order] : seen) {
    ASSERT_EQ(order.size(), size_t(kTasks)) << key;
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i) << key;
  }
  ex.Shutdown();
  EXPECT_EQ(strand.Keys(), 0u);  // nothing pending: nothing kept
  EXPECT_EQ(strand.Waiting(), 0u);
  EXPECT_EQ(strand.Rejected(), 0u);
}

// A key that keeps receiving while it runs: its line is compacted on the way, never reordered.
TEST(KeyedStrand, AKeyFedWhileItRunsKeepsItsOrder) {
  Executor ex(2, 100000);
  KeyedStrand strand(ex, 100000);
  Gate gate;
  std::vector<int> order;  // only the key's tasks touch it, one at a time
  Done done;
  ASSERT_TRUE(strand.Post("k", [&] { gate.Pass(); }));
  int next = 0;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(strand.Post("k", [&, v = next++] {
        order.push_back(v);
        done.Add();
      }));
    }
  };
  post(500);
  gate.Open();
  post(500);  // while the first ones run
  ASSERT_TRUE(done.WaitFor(1000, 30s));
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
  ex.Shutdown();
  EXPECT_EQ(strand.Keys(), 0u);
}

// An idle key's task runs on the caller; what it hands back runs next for the key, ahead of the
// tasks posted meanwhile; a busy key refuses and runs nothing.
TEST(KeyedStrand, AnIdleKeyRunsOnTheCallerAndItsRestGoesFirst) {
  Executor ex(2, 1000);
  KeyedStrand strand(ex, 1000);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  Done done;
  // Done with nothing left: the key is gone at once.
  ASSERT_TRUE(strand.TryRunHere("idle", [] { return KeyedStrand::Task{}; }));
  EXPECT_EQ(strand.Keys(), 0u);

  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  ASSERT_TRUE(strand.TryRunHere("k", [&]() -> KeyedStrand::Task {
    ran_on = std::this_thread::get_id();
    note("here");
    // Posted while the key is held: they must wait for it and for the rest below.
    EXPECT_TRUE(strand.Post("k", [&] { note("posted 1"); done.Add(); }));
    EXPECT_TRUE(strand.Post("k", [&] { note("posted 2"); done.Add(); }));
    std::this_thread::sleep_for(20ms);  // a worker that wrongly took them would run them now
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(order.size(), 1u);
    }
    return [&] { note("rest"); done.Add(); };
  }));
  EXPECT_EQ(ran_on, caller);
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_EQ(order, (std::vector<std::string>{"here", "rest", "posted 1", "posted 2"}));

  Gate gate, started;
  ASSERT_TRUE(strand.Post("busy", [&] {
    started.Open();
    EXPECT_TRUE(gate.Pass());
  }));
  ASSERT_TRUE(started.Pass());
  bool ran = false;
  EXPECT_FALSE(strand.TryRunHere("busy", [&] {
    ran = true;
    return KeyedStrand::Task{};
  }));
  EXPECT_FALSE(ran);
  gate.Open();
  ex.Shutdown();
  EXPECT_EQ(strand.Keys(), 0u);
  EXPECT_EQ(strand.Waiting(), 0u);
}

// Stopped while a caller holds a key: what it hands back is dropped with what waits, not run.
TEST(KeyedStrand, StopWhileACallerHoldsAKeyDropsItsRest) {
  Executor ex(1, 1000);
  KeyedStrand strand(ex, 1000);
  auto held = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(strand.TryRunHere("k", [&]() -> KeyedStrand::Task {
    EXPECT_TRUE(strand.Post("k", [&, held] { ran = true; }));
    strand.Stop(/*run_waiting=*/false);
    return [&, held] { ran = true; };
  }));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(strand.TryRunHere("k", [&] {
    ran = true;
    return KeyedStrand::Task{};
  }));
  ex.Shutdown();
  EXPECT_FALSE(ran);
  EXPECT_EQ(strand.Keys(), 0u);
}

TEST(KeyedStrand, ABlockedKeyHoldsUpNoOtherKey) {
  Executor ex(2, 1000);
  KeyedStrand strand(ex, 1000);
  Gate gate;
  Done entered, slow, fast;
  ASSERT_TRUE(strand.Post("slow", [&] {
    entered.Add();
    EXPECT_TRUE(gate.Pass());
    slow.Add();
  }));
  ASSERT_TRUE(strand.Post("slow", [&] { slow.Add(); }));  // waits behind the blocked one
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(strand.Post("fast-" + std::to_string(i % 5), [&] { fast.Add(); }));
  EXPECT_TRUE(fast.WaitFor(50));
  // The blocked task may start after the fast ones finished; only then is it no longer waiting.
  ASSERT_TRUE(entered.WaitFor(1));
  EXPECT_FALSE(slow.WaitFor(1, 0ms));
  EXPECT_EQ(strand.Waiting(), 1u);
  EXPECT_EQ(strand.Keys(), 1u);
  gate.Open();
  EXPECT_TRUE(slow.WaitFor(2));
  ex.Shutdown();
  EXPECT_EQ(strand.Keys(), 0u);
}

TEST(KeyedStrand, WaitingTasksAreBoundedAndRefusalsCounted) {
  Executor ex(1, 1000);
  KeyedStrand strand(ex, 3);
  Gate gate;
  Done done;
  ASSERT_TRUE(strand.Post("a", [&] {
    EXPECT_TRUE(gate.Pass());
    done.Add();
  }));
  // Wait until the blocker runs: it no longer counts as waiting.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       strand.Waiting() != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(strand.Waiting(), 0u);
  // Three wait, on the same key and on others alike; the fourth and fifth are refused.
  EXPECT_TRUE(strand.Post("a", [&] { done.Add(); }));
  EXPECT_TRUE(strand.Post("b", [&] { done.Add(); }));
  EXPECT_TRUE(strand.Post("c", [&] { done.Add(); }));
  EXPECT_FALSE(strand.Post("a", [&] { done.Add(); }));
  EXPECT_FALSE(strand.Post("d", [&] { done.Add(); }));
  EXPECT_EQ(strand.Rejected(), 2u);
  EXPECT_EQ(strand.Waiting(), 3u);
  EXPECT_EQ(strand.Keys(), 3u);  // a refused new key leaves nothing behind
  gate.Open();
  EXPECT_TRUE(done.WaitFor(4));
  // Room again once they ran.
  EXPECT_TRUE(strand.Post("d", [&] { done.Add(); }));
  EXPECT_TRUE(done.WaitFor(5));
  ex.Shutdown();
  EXPECT_EQ(strand.Keys(), 0u);
}

TEST(KeyedStrand, APostTheExecutorRefusesIsDropped) {
  Executor ex(1, 1000);
  KeyedStrand strand(ex, 1000);
  ex.Shutdown();
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(strand.Post("a", [held] {}));
  EXPECT_EQ(held.use_count(), 1);  // the refused task is gone at once
  EXPECT_EQ(ex.Rejected(), 1u);
  EXPECT_EQ(strand.Rejected(), 0u);
  EXPECT_EQ(strand.Keys(), 0u);
}

// When the pool stops: a key whose task is running finishes its waiting tasks on that worker;
// a key whose turn is still queued in the pool goes with what the pool drops.
TEST(KeyedStrand, StoppingThePoolLosesOnlyWhatThePoolDrops) {
  for (bool run_pending : {true, false}) {
    SCOPED_TRACE(run_pending ? "run pending" : "drop pending");
    auto ex = std::make_unique<Executor>(1, 1000);
    auto strand = std::make_unique<KeyedStrand>(*ex, 1000);
    Gate gate, started;
    std::mutex mu;
    std::vector<std::string> ran;
    auto record = [&](std::string what) {
      std::lock_guard lock(mu);
      ran.push_back(std::move(what));
    };
    auto held = std::make_shared<int>(0);
    ASSERT_TRUE(strand->Post("running", [&] {
      started.Open();
      EXPECT_TRUE(gate.Pass());
      record("running-1");
    }));
    ASSERT_TRUE(started.Pass());
    ASSERT_TRUE(strand->Post("running", [&] { record("running-2"); }));
    ASSERT_TRUE(strand->Post("running", [&] { record("running-3"); }));
    ASSERT_TRUE(strand->Post("queued", [&, held] { record("queued-1"); }));
    ASSERT_TRUE(strand->Post("queued", [&, held] { record("queued-2"); }));

    std::thread stopper([&] { ex->Shutdown(run_pending); });
    // Shutdown waits for the running task; let it pass once the pool has stopped accepting.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      bool accepting = ex->Post([] {});
      if (!accepting) break;
      std::this_thread::sleep_for(1ms);
    }
    gate.Open();
    stopper.join();

    if (run_pending) {
      // Per key in order; across keys any interleaving.
      std::vector<std::string> q, r;
      for (const auto& x : ran) (x.starts_with("queued") ? q : r).push_back(x);
      EXPECT_EQ(q, (std::vector<std::string>{"queued-1", "queued-2"}));
      EXPECT_EQ(r, (std::vector<std::string>{"running-1", "running-2", "running-3"}));
    } else {
      EXPECT_EQ(ran, (std::vector<std::string>{"running-1", "running-2", "running-3"}));
      // The dropped tasks are released with the strand.
      EXPECT_GT(held.use_count(), 1);
      strand.reset();
      EXPECT_EQ(held.use_count(), 1);
    }
  }
}

TEST(KeyedStrand, StopDropsWhatWaitsAndRefusesMore) {
  Executor ex(1, 1000);
  KeyedStrand strand(ex, 1000);
  Gate gate, started;
  Done done;
  ASSERT_TRUE(strand.Post("a", [&] {
    started.Open();
    EXPECT_TRUE(gate.Pass());
    done.Add();
  }));
  ASSERT_TRUE(started.Pass());
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(strand.Post("a", [&, held] { done.Add(); }));  // behind the running one
  ASSERT_TRUE(strand.Post("b", [&, held] { done.Add(); }));  // its turn queued in the pool
  strand.Stop(/*run_waiting=*/false);
  EXPECT_EQ(held.use_count(), 1);  // released at once
  EXPECT_EQ(strand.Waiting(), 0u);
  EXPECT_FALSE(strand.Post("c", [&] { done.Add(); }));
  EXPECT_EQ(strand.Rejected(), 1u);
  gate.Open();
  EXPECT_TRUE(done.WaitFor(1));
  ex.Shutdown();  // runs b's turn, which finds nothing left
  EXPECT_FALSE(done.WaitFor(2, 0ms));
  EXPECT_EQ(strand.Keys(), 0u);
}

// An owner of the pool and the strand whose last reference goes inside one of the strand's
// tasks (a task that held it for a moment) is destroyed on that worker: it stops both, and the
// runner that called the task must find nothing gone on its way out.
TEST(KeyedStrand, TheLastOwnerLetGoInsideATaskTakesNothingFromUnderIt) {
  struct Owner {
    std::unique_ptr<Executor> ex = std::make_unique<Executor>(2, 1000);
    std::shared_ptr<KeyedStrand> strand = std::make_shared<KeyedStrand>(*ex, 1000);
    ~Owner() {
      strand->Stop(/*run_waiting=*/false);
      ex->Shutdown(/*run_pending=*/false);
    }
  };
  for (int round = 0; round < 20; ++round) {
    auto owner = std::make_shared<Owner>();
    Gate held, released;
    Done done;
    std::weak_ptr<Owner> weak = owner;
    std::weak_ptr<KeyedStrand> strand = owner->strand;
    ASSERT_TRUE(owner->strand->Post("a", [&, weak] {
      auto self = weak.lock();
      held.Open();
      EXPECT_TRUE(released.Pass());
      done.Add();
      // `self` is the last reference now: the owner goes here, on the worker.
    }));
    ASSERT_TRUE(owner->strand->Post("a", [] {}));  // waits behind, dropped by the stop
    ASSERT_TRUE(held.Pass());
    owner.reset();
    released.Open();
    ASSERT_TRUE(done.WaitFor(1));
    // The strand goes once its runner has left it.
    for (auto until = std::chrono::steady_clock::now() + 10s; !strand.expired();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(1ms);
    }
  }
}

// A suspended key keeps its later tasks back but no worker and no other key; its Wake's task runs
// as its next turn, whether the Wake comes after the task returned or before (from inside it).
TEST(KeyedStrand, ASuspendedKeyWaitsForItsWakeWithoutAThread) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "woken before its task returned" : "woken later");
    Executor ex(1, 1000);  // one worker: a parked thread would stop everything
    auto owned = std::make_shared<KeyedStrand>(ex, 1000);
    KeyedStrand& strand = *owned;
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
      std::lock_guard lock(mu);
      order.push_back(std::move(what));
    };
    Done done;
    KeyedStrand::Wake wake;
    ASSERT_TRUE(strand.Post("a", [&] {
      note("a1");
      wake = strand.Suspend("a");
      if (early) wake([&] { note("a1 resumed"); });
    }));
    ASSERT_TRUE(strand.Post("a", [&] { note("a2"), done.Add(); }));
    ASSERT_TRUE(strand.Post("b", [&] { note("b1"), done.Add(); }));
    if (!early) {
      ASSERT_TRUE(done.WaitFor(1));  // b ran while a waits
      EXPECT_EQ(strand.Suspended(), 1u);
      EXPECT_EQ(strand.Waiting(), 1u);
      wake([&] { note("a1 resumed"); });
    }
    ASSERT_TRUE(done.WaitFor(2));
    ex.Shutdown();
    std::vector<std::string> a;
    for (const auto& o : order)
      if (o[0] == 'a') a.push_back(o);
    EXPECT_EQ(a, (std::vector<std::string>{"a1", "a1 resumed", "a2"}));
    EXPECT_EQ(strand.Suspended(), 0u);
    EXPECT_EQ(strand.Keys(), 0u);
  }
}

// Flows: a coroutine in its key's turn awaits answers that come from other threads, and goes on
// in order; at shutdown, an answer that comes after the strand stopped destroys the flow's frame
// instead of running it.
struct Answers {
  std::mutex mu;
  std::vector<std::function<void(int)>> pending;
  void Start(std::function<void(int)> done) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(done));
  }
  // Answers the oldest pending request with `v`, on a thread of its own; false when none.
  bool Answer(int v) {
    std::function<void(int)> done;
    {
      std::lock_guard lock(mu);
      if (pending.empty()) return false;
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    std::thread([done = std::move(done), v] { done(v); }).join();
    return true;
  }
};

struct Alive {
  std::atomic<int>* n;
  explicit Alive(std::atomic<int>* c) : n(c) { ++*n; }
  ~Alive() { --*n; }
};

Flow TwoSteps(KeyedStrand& strand, Answers& answers, std::vector<int>& got, std::atomic<int>& frames, Done& done) {
  Alive alive(&frames);
  for (int i = 0; i < 2; ++i) {
    got.push_back(co_await Await<int>(strand, "k", [&answers](auto d) { answers.Start(std::move(d)); }));
  }
  done.Add();
}

TEST(Flow, AwaitsAnswersInItsKeysTurnAndIsDestroyedWhenDroppedAtShutdown) {
  Executor ex(1, 1000);
  auto owned = std::make_shared<KeyedStrand>(ex, 1000);
  KeyedStrand& strand = *owned;
  Answers answers;
  std::atomic<int> frames{0};
  std::vector<int> got;
  Done done;
  ASSERT_TRUE(strand.Post("k", [&] { TwoSteps(strand, answers, got, frames, done); }));
  auto waitPending = [&] {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(answers.mu);
        if (!answers.pending.empty()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(waitPending());
  ASSERT_TRUE(answers.Answer(1));
  ASSERT_TRUE(waitPending());
  ASSERT_TRUE(answers.Answer(2));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  // A second flow waits when the strand stops: its late answer ends it without running it.
  ASSERT_TRUE(strand.Post("k", [&] { TwoSteps(strand, answers, got, frames, done); }));
  ASSERT_TRUE(waitPending());
  EXPECT_EQ(frames.load(), 1);
  strand.Stop(/*run_waiting=*/false);
  ASSERT_TRUE(answers.Answer(3));
  EXPECT_EQ(frames.load(), 0) << "the frame went with the dropped resumption";
  EXPECT_TRUE(strand.WaitUnsuspended(1s));
  ex.Shutdown();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace utils
