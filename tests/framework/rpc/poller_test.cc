#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>

#include "framework/rpc/poller.h"

namespace rpc {
namespace {
using namespace std::chrono_literals;

// A completion of its own: an alarm that goes off at once.
struct Ring final : Poller::Tag {
  std::atomic<int>* handled;
  std::atomic<int> times{0};
  grpc::Alarm alarm;
  void Proceed(bool) override {
    times.fetch_add(1);
    handled->fetch_add(1);
  }
};

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Work handed over from other threads runs on the poller thread, each task once and in the order
// it was handed over, whether the poller was busy or waiting in the queue; completions that
// come meanwhile are handled once each. A task handed over from the poller thread runs at once.
TEST(Poller, RunsHandedOverWorkInOrderOnItsThreadAndEveryCompletionOnce) {
  constexpr int kRings = 1000;
  std::atomic<int> handled{0};
  std::vector<std::unique_ptr<Ring>> rings;
  for (int i = 0; i < kRings; ++i) {
    rings.push_back(std::make_unique<Ring>());
    rings.back()->handled = &handled;
  }
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> inline_runs{0};
  {
    Poller poller;
    for (int round = 0; round < 2; ++round) {
      // The second round finds the poller waiting in the queue, quiet for a while.
      if (round == 1) std::this_thread::sleep_for(20ms);
      for (int i = round * kRings / 2; i < (round + 1) * kRings / 2; ++i) {
        poller.Run([&, i, &ring = *rings[i]](bool go) {
          EXPECT_TRUE(go);
          {
            std::lock_guard lock(mu);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
          }
          ring.alarm.Set(poller.Queue(), gpr_time_0(GPR_CLOCK_MONOTONIC), &ring);
          // Handed over from the poller thread itself: runs there too, after what waits before it.
          poller.Run([&](bool again) {
            if (again && std::this_thread::get_id() == threads.front()) inline_runs.fetch_add(1);
          });
        });
      }
      EXPECT_TRUE(Eventually([&] { return handled.load() == (round + 1) * kRings / 2; }));
    }
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kRings));
  for (int i = 0; i < kRings; ++i) EXPECT_EQ(order[i], i);
  for (const auto& t : threads) EXPECT_EQ(t, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(inline_runs.load(), kRings);
  for (const auto& r : rings) EXPECT_EQ(r->times.load(), 1);
}

// A task handed over on the poller thread (as a completion that frees a slot hands over the next
// send) while another thread's task waits to start goes behind it, by Run or by Start.
TEST(Poller, WorkHandedOverOnItsThreadGoesBehindWhatWaits) {
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "Start" : "Run");
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
      std::lock_guard lock(mu);
      order.emplace_back(what);
    };
    std::atomic<bool> queued{false};
    {
      Poller poller;
      poller.Run([&](bool) {
        // Busy here: the other thread's task waits in the hand-over list.
        std::thread other([&] {
          poller.Run([&](bool) { note("earlier"); });
          queued = true;
        });
        other.join();
        auto later = [&](bool) { note("later"); };
        if (start) poller.Start(later);
        else poller.Run(later);
      });
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard lock(mu);
        return order.size() == 2;
      }));
    }
    EXPECT_TRUE(queued.load());
    EXPECT_EQ(order, (std::vector<std::string>{"earlier", "later"}));
  }
}

// A send may start on its sender's thread, but only when the poller is idle with nothing handed
// over: mixed with hand-overs from the same thread, the tasks still start in the order given.
TEST(Poller, StartRunsOnTheCallerOnlyWhenIdleAndKeepsTheOrderOfHandedOverWork) {
  constexpr int kTasks = 2000;
  const auto me = std::this_thread::get_id();
  std::atomic<int> here{0};
  std::mutex mu;
  std::vector<int> order;
  {
    Poller poller;
    // Quiet: the poller comes to wait in the queue, and a start then runs here.
    EXPECT_TRUE(Eventually([&] {
      poller.Start([&](bool) {
        if (std::this_thread::get_id() == me) here.fetch_add(1);
      });
      return here.load() > 0;
    }));
    for (int i = 0; i < kTasks; ++i) {
      auto task = [&, i](bool go) {
        EXPECT_TRUE(go);
        std::lock_guard lock(mu);
        order.push_back(i);
      };
      if (i % 3 == 0) poller.Run(task);
      else poller.Start(task);
    }
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return order.size() == static_cast<size_t>(kTasks);
    }));
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
}

// A completion that keeps the poller's thread busy for `cpu` of CPU time.
struct Spin final : Poller::Tag {
  std::chrono::milliseconds cpu{25};
  std::atomic<bool> done{false};
  grpc::Alarm alarm;
  void Proceed(bool) override {
    auto now = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto from = now();
    while (now() - from < cpu) {
    }
    done = true;
  }
};

// A busy poller diverts the divertible sends to its pair and takes them back once both are
// idle; sends keep the order they were made in across both switches, even when the switch comes
// while sends wait at either poller.
TEST(Poller, PairedPollersKeepTheOrderOfSendsAcrossTheDiversion) {
  // Thresholds small enough that a busy machine, giving the threads only part of a core, shows
  // them; the paired poller parks while it has nothing of its own.
  Poller second("grpc-poller", /*onDemand=*/true);
  Poller first("grpc-poller", false, 0.05, 0.02);
  first.Pair(&second);
  std::mutex mu;
  std::vector<std::pair<int, Poller*>> started;
  int sent = 0;
  auto send = [&] {
    first.Send([&, i = sent++](Poller* p) {
      std::lock_guard lock(mu);
      started.emplace_back(i, p);
    }, /*divertible=*/true, /*alone=*/false);
  };
  auto startedOn = [&](Poller* p) {
    std::lock_guard lock(mu);
    return std::any_of(started.begin(), started.end(), [&](const auto& s) { return s.second == p; });
  };
  for (int i = 0; i < 50; ++i) send();
  ASSERT_TRUE(Eventually([&] { return startedOn(&first); }));
  // Busy for three periods and more, with sends waiting meanwhile: diverted.
  std::vector<std::unique_ptr<Spin>> spins;
  ASSERT_TRUE(Eventually([&] {
    // Armed on the poller thread, which then sees the tag made here (through its hand-over).
    spins.push_back(std::make_unique<Spin>());
    first.Run([&first, s = spins.back().get()](bool) { s->alarm.Set(first.Queue(), gpr_time_0(GPR_CLOCK_MONOTONIC), s); });
    for (int i = 0; i < 20; ++i) send();
    return startedOn(&second);
  }, 20s));
  // Idle again: taken back, with sends going meanwhile.
  std::vector<std::unique_ptr<Spin>> ticks;
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 5; ++i) send();
    ticks.push_back(std::make_unique<Spin>());
    ticks.back()->cpu = 0ms;
    first.Run([&first, s = ticks.back().get()](bool) {
      s->alarm.Set(first.Queue(), std::chrono::system_clock::now() + 25ms, s);
    });
    std::this_thread::sleep_for(30ms);
    std::lock_guard lock(mu);
    return started.size() == static_cast<size_t>(sent) && started.back().second == &first;
  }, 20s));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return started.size() == static_cast<size_t>(sent);
  }));
  std::lock_guard lock(mu);
  for (size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(started[i].first, static_cast<int>(i));
    EXPECT_NE(started[i].second, nullptr);
  }
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(spins.begin(), spins.end(), [](const auto& s) { return s->done.load(); }) &&
           std::all_of(ticks.begin(), ticks.end(), [](const auto& s) { return s->done.load(); });
  }));
  first.Pair(nullptr);
}

// Stopping with completions pending far ahead and work just handed over: the destructor
// ends the completions (an alarm is cancelled by the shut-down queue) and returns at once; every
// task is called once, started or handed back.
TEST(Poller, StopsPromptlyAndCallsEveryHandedOverTaskOnce) {
  std::atomic<int> handled{0};
  Ring later;
  later.handled = &handled;
  std::atomic<int> refused{0}, started{0};
  auto start = std::chrono::steady_clock::now();
  {
    Poller poller;
    later.alarm.Set(poller.Queue(), std::chrono::system_clock::now() + 1h, &later);
    std::thread late([&] {
      for (int i = 0; i < 100; ++i) poller.Run([&](bool go) { (go ? started : refused).fetch_add(1); });
    });
    late.join();
    later.alarm.Cancel();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(later.times.load(), 1);
  EXPECT_EQ(started.load() + refused.load(), 100);
}

// A parking poller leaves the queue whenever no call is under way and comes back for the
// next one: calls started from several threads, in bursts with quiet spells between them (some
// on the caller's thread, some handed over), each have their completion handled.
TEST(Poller, AParkingPollerHandlesEveryCompletionAcrossItsIdleSpells) {
  constexpr int kThreads = 4;
  constexpr int kBursts = 20;
  constexpr int kPerBurst = 25;
  std::atomic<int> handled{0};
  std::vector<std::unique_ptr<Ring>> rings;
  for (int i = 0; i < kThreads * kBursts * kPerBurst; ++i) {
    rings.push_back(std::make_unique<Ring>());
    rings.back()->handled = &handled;
  }
  {
    Poller poller("on-demand", /*onDemand=*/true);
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
      starters.emplace_back([&, t] {
        for (int b = 0; b < kBursts; ++b) {
          for (int k = 0; k < kPerBurst; ++k) {
            Ring& ring = *rings[(t * kBursts + b) * kPerBurst + k];
            auto task = [&](bool go) {
              if (go) ring.alarm.Set(poller.Queue(), gpr_time_0(GPR_CLOCK_MONOTONIC), &ring);
            };
            if (k % 2) poller.Start(task);
            else poller.Run(task);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(b % 3));
        }
      });
    }
    for (auto& s : starters) s.join();
    EXPECT_TRUE(Eventually([&] { return handled.load() == int(rings.size()); }))
        << handled.load() << " of " << rings.size();
  }
  for (const auto& r : rings) EXPECT_EQ(r->times.load(), 1);
}

}  // namespace
}  // namespace rpc
