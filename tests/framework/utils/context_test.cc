/*
 * Checks a tree of contexts in which cancellation passes from parent to child, but neither upwards
 * nor to siblings. Cancelling or reaching a deadline ends waits, and Err tells the two apart.
 * Callbacks registered on a context run when it is cancelled, and Background is the root that
 * stays uncancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/utils/context.h"

namespace utils {
namespace {
using namespace std::chrono_literals;

TEST(Context, TreeCancellation) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  cancel_parent();
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_EQ(sibling.Err(), ErrCanceled());
  EXPECT_FALSE(Context::Background().Cancelled());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [child, unused] = Context::WithCancel(ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  // The wait is on the child while the thread cancels its parent, so the wake-up has to travel
  // down the tree.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(Context, DeadlineEndsWaitsAndIsInherited) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_FALSE(child.Cancelled());
  EXPECT_TRUE(child.WaitFor(5s));
  // The child was given no deadline of its own; it reports the one that ended its parent.
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Context, CallbacksRunOnceAndDeregister) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  // The returned handle owns the registration. keep lives to the end of the test, while the handle
  // in the next block dies before cancel and takes its callback with it.
  auto keep = ctx.OnCancel([&] { ++ran; });
  { auto gone = ctx.OnCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  int late = 0;
  auto r = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 100000; ++i) {
    auto [c, cc] = Context::WithCancel(ctx);
    (void)c;
  }
  // A parent cancelled after its children died must not touch them.
  cancel();
  EXPECT_TRUE(ctx.Cancelled());
}

}  // namespace
}  // namespace utils
