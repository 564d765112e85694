/*
 * Checks retry backoff, mostly against a fake clock so that the test decides how long each attempt
 * lasts. Update marks the start of an attempt; Retry, called after it failed, either raises the
 * count and the wait or returns ErrMaxRetries. An attempt that outlasts the current wait starts
 * the series again. Until runs this whole loop around a callback, with one hook before each wait
 * and one for the final error.
 */
#include "framework/utils/retry.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clock/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using support::FakeClock;

TEST(RetryHandler, QuickFailuresDoubleUpToTheLimitThenStop) {
  FakeClock clock;
  auto r = utils::NewRetryHandler(10, 60s, 1s);
  std::vector<utils::Duration> waits;
  std::vector<uint64_t> retries;
  for (int i = 0; i < 10; ++i) {
    r.Update();
    clock.Advance(100ms);  // each attempt ends well before the wait in force
    ASSERT_FALSE(r.Retry()) << "restart " << i + 1;
    waits.push_back(r.WaitTime());
    retries.push_back(r.Retries());
  }
  // The initial 1s is doubled before it is first read, so the list starts at 2s. After 32s the
  // next value would be 64s, which the 60s limit cuts down.
  const std::vector<utils::Duration> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(retries, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  r.Update();
  EXPECT_EQ(r.Retry(), utils::ErrMaxRetries);
  EXPECT_EQ(utils::ErrMaxRetries.Message(), "max retries reached");
}

TEST(RetryHandler, AnAttemptLongerThanTheWaitStartsAgain) {
  FakeClock clock;
  auto r = utils::NewRetryHandler(10, 60s, 1s);
  for (int i = 0; i < 3; ++i) {
    r.Update();
    // The fake clock stands still here, so each attempt lasts no time and the wait goes from 1s to
    // 2s, 4s and 8s.
    ASSERT_FALSE(r.Retry());
  }
  ASSERT_EQ(r.WaitTime(), 8s);

  r.Update();
  clock.Advance(8s);  // exactly the wait: not longer, no reset
  ASSERT_FALSE(r.Retry());
  EXPECT_EQ(r.WaitTime(), 16s);
  EXPECT_EQ(r.Retries(), 4u);

  r.Update();
  // One millisecond over the 16s wait is enough for a reset: the wait returns to 1s, and this
  // failure counts as the first of a new series.
  clock.Advance(16s + 1ms);
  ASSERT_FALSE(r.Retry());
  EXPECT_EQ(r.WaitTime(), 1s);
  EXPECT_EQ(r.Retries(), 1u);

  r.Update();
  ASSERT_FALSE(r.Retry());
  EXPECT_EQ(r.WaitTime(), 2s);
  EXPECT_EQ(r.Retries(), 2u);
}

TEST(RetryHandler, TheLimitWinsOverALongAttempt) {
  FakeClock clock;
  auto r = utils::NewRetryHandler(2, 60s, 1s);
  ASSERT_FALSE(r.Retry());
  ASSERT_FALSE(r.Retry());
  r.Update();
  // An hour is far beyond the wait and would reset the count, but both retries are used up and
  // that takes precedence.
  clock.Advance(1h);
  EXPECT_EQ(r.Retry(), utils::ErrMaxRetries);
}

TEST(RetryHandler, UntilRetriesUntilSuccessOrTheLimit) {
  FakeClock clock;  // attempts never outlast a wait, however slow the machine
  auto boom = utils::Error::New("boom");
  {
    auto r = utils::NewRetryHandler(5, 4ms, 1ms);
    int calls = 0;
    std::vector<uint64_t> preWait;
    utils::Retry retry{[&](const utils::Context&) { return ++calls < 3 ? boom : utils::Error(); },
                       utils::Context::Background(),
                       [&](uint64_t n, const utils::Error& e) {
                         EXPECT_EQ(e, boom);
                         preWait.push_back(n);
                       },
                       nullptr};
    EXPECT_FALSE(r.Until(retry));
    EXPECT_EQ(calls, 3);
    // Two failures come before the success, and the hook gets the number of retries made before
    // the current one, hence 0 and 1.
    EXPECT_EQ(preWait, (std::vector<uint64_t>{0, 1}));
  }
  {
    auto r = utils::NewRetryHandler(2, 4ms, 1ms);
    int calls = 0;
    utils::Error final;
    utils::Retry retry{[&](const utils::Context&) {
                         ++calls;
                         return boom;
                       },
                       utils::Context::Background(), nullptr, [&](const utils::Error& e) { final = e; }};
    EXPECT_EQ(r.Until(retry), utils::ErrMaxRetries);
    EXPECT_EQ(final, utils::ErrMaxRetries);
    // A limit of 2 retries allows three attempts, the first one included. After the third failure
    // the caller and the final hook both get ErrMaxRetries instead of boom.
    EXPECT_EQ(calls, 3);
  }
}

TEST(RetryHandler, UntilEndsWhenItsTokenIsCancelled) {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  auto r = utils::NewRetryHandler(10, 1h, 1h);
  utils::Retry retry{[&](const utils::Context&) {
                       // Cancels from inside the attempt, so the context has ended when the
                       // failure would lead to a one-hour wait. Until must then return ErrCanceled
                       // at once, not boom.
                       cancel();
                       return utils::Error::New("boom");
                     },
                     ctx, nullptr, nullptr};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Until(retry), utils::ErrCanceled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
