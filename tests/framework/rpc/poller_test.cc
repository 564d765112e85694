#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// Completions are handled once each, whether a collecting thread takes them while it keeps
// collecting or the poller takes what is left once it stops; none waits for long.
TEST(Poller, EveryCompletionIsHandledOnceByTheCollectorOrThePoller) {
  constexpr int kRings = 2000;
  std::atomic<int> handled{0};
  std::vector<std::unique_ptr<Ring>> rings;
  for (int i = 0; i < kRings; ++i) {
    rings.push_back(std::make_unique<Ring>());
    rings.back()->handled = &handled;
  }
  {
    Poller poller;
    std::atomic<bool> collecting{true};
    std::thread collector([&] {
      while (collecting) {
        poller.CollectReady();
        std::this_thread::sleep_for(50us);
      }
    });
    for (int i = 0; i < kRings / 2; ++i) rings[i]->alarm.Set(poller.Queue(), gpr_time_0(GPR_CLOCK_MONOTONIC), rings[i].get());
    EXPECT_TRUE(Eventually([&] { return handled.load() == kRings / 2; }));
    collecting = false;
    collector.join();
    // Nobody collects any more: the poller takes the rest.
    for (int i = kRings / 2; i < kRings; ++i)
      rings[i]->alarm.Set(poller.Queue(), gpr_time_0(GPR_CLOCK_MONOTONIC), rings[i].get());
    EXPECT_TRUE(Eventually([&] { return handled.load() == kRings; }, 2s));
  }
  for (const auto& r : rings) EXPECT_EQ(r->times.load(), 1);
}

// Stopping while a collector has just been active, and with completions pending far ahead: the
// destructor ends them (an alarm is cancelled by the shut-down queue) and returns at once.
TEST(Poller, StopsPromptlyAfterCollectionWithCompletionsPending) {
  std::atomic<int> handled{0};
  Ring later;
  later.handled = &handled;
  auto start = std::chrono::steady_clock::now();
  {
    Poller poller;
    later.alarm.Set(poller.Queue(), std::chrono::system_clock::now() + 1h, &later);
    poller.CollectReady();
    later.alarm.Cancel();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(later.times.load(), 1);
}

}  // namespace
}  // namespace rpc
