#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "framework/utils/executor.h"
#include "framework/utils/queue.h"

namespace utils {
namespace {
using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushDropsWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.Pop(Context::Background()), 2);
}

TEST(BoundedQueue, BlockingCallsEndOnCancel) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(q.TryPush(1));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(q.Push(2, ctx)) << "a full queue must not hold a writer past cancellation";
  t.join();
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_FALSE(q.Pop(ctx).has_value());
  auto [dctx, dc] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(q.Pop(dctx).has_value()) << "a deadline ends a wait too";
}

TEST(BoundedQueue, PopReceivesFromOtherThread) {
  BoundedQueue<std::string> q(1);
  std::thread t([&] { q.Push("x", Context::Background()); });
  EXPECT_EQ(q.Pop(Context::Background()), "x");
  t.join();
}

TEST(Executor, RunsEverythingQueuedAndRejectsOverflow) {
  std::atomic<int> done{0};
  {
    Executor ex(2, 1000);
    EXPECT_EQ(ex.Threads(), 2u);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(ex.Post([&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 500);

  Executor small(1, 1);
  std::atomic<bool> release{false};
  ASSERT_TRUE(small.Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  while (small.Pending() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(small.Post([] {}));
  EXPECT_FALSE(small.Post([] {}));
  EXPECT_EQ(small.Rejected(), 1u);
  release = true;
  small.Shutdown();
  EXPECT_FALSE(small.Post([] {}));
}

// The last owner may be one of its own tasks: that worker cannot join itself, must not touch the
// executor after its task, and still ends and is joined.
TEST(Executor, DestroyedFromItsOwnTaskLeavesNoThreadBehind) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  // A sanitizer starts a thread of its own at the first thread the process makes.
  std::thread([] {}).join();
  const auto before = threads();
  auto* ex = new Executor(3, 100);
  std::promise<void> posted, destroyed;
  // Not before Post has returned: nothing else may use an executor being destroyed.
  ASSERT_TRUE(ex->Post([ex, posted = posted.get_future().share(), &destroyed] {
    posted.wait();
    delete ex;
    destroyed.set_value();
  }));
  posted.set_value();
  destroyed.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (threads() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace utils
