/*
 * Exercises a token that hands the result of one call to those who wait for it. Done fixes the
 * result from an optional ack and an error; Wait blocks up to a limit and returns it. A wait that
 * runs out completes the token itself with a failure. The first completion stays, and later ones
 * change nothing.
 */
#include "framework/token/token_impl.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/constants/errors.h"

namespace {

using namespace std::chrono_literals;

api::Ack MakeAck(api::ResponseStatus s, const std::string& msg = "") {
  api::Ack a;
  a.set_status(s);
  a.set_msg(msg);
  return a;
}

TEST(Token, DoneSetsTheAck) {
  const auto boom = utils::Error::New("boom");
  struct Case {
    const char* name;
    std::optional<api::Ack> ack;
    utils::Error err;
    api::ResponseStatus status;
    std::string msg;
  };
  // When there is an error, its text becomes the message, but the status turns to FAILURE only if
  // the ack is missing, SUCCESS or UNKNOWN. So REJECTED with "ignored" plus boom gives REJECTED
  // with "boom".
  const std::vector<Case> cases = {
      {"ack only", MakeAck(api::SUCCESS, "fine"), nullptr, api::SUCCESS, "fine"},
      {"nothing keeps the empty ack", std::nullopt, nullptr, api::UNKNOWN, ""},
      {"error alone fails", std::nullopt, boom, api::FAILURE, "boom"},
      {"error over a SUCCESS ack fails", MakeAck(api::SUCCESS), boom, api::FAILURE, "boom"},
      {"error over an UNKNOWN ack fails", MakeAck(api::UNKNOWN), boom, api::FAILURE, "boom"},
      {"error keeps a REJECTED status", MakeAck(api::REJECTED, "ignored"), boom, api::REJECTED, "boom"},
      {"error keeps a CANCELED status", MakeAck(api::CANCELED), boom, api::CANCELED, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new token, since a completed one ignores further Done calls.
    auto t = token::NewToken(utils::Context::Background());
    t->Done(c.ack, c.err);
    auto got = t->Wait(1s);
    EXPECT_EQ(got.status(), c.status);
    EXPECT_EQ(got.msg(), c.msg);
  }
}

TEST(Token, FirstCompletionWins) {
  auto t = token::NewToken(utils::Context::Background());
  t->Done(MakeAck(api::SUCCESS, "first"), nullptr);
  t->Done(std::nullopt, utils::Error::New("late failure"));
  EXPECT_EQ(t->Wait(1s).msg(), "first");
}

TEST(Token, TimeOutCompletesTheTokenAndLaterResultsAreDropped) {
  auto t = token::NewToken(utils::Context::Background());
  auto start = std::chrono::steady_clock::now();
  auto first = t->Wait(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(first.status(), api::FAILURE);
  EXPECT_EQ(first.msg(), "took too long");
  EXPECT_EQ(first.msg(), constants::ErrTimedOut.Message());

  t->Done(MakeAck(api::SUCCESS), nullptr);  // the call's late answer
  start = std::chrono::steady_clock::now();
  // Returning within 1s of a 10s limit shows that the earlier timeout completed the token, so
  // nothing is left to wait for.
  auto second = t->Wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(second.status(), api::FAILURE);
  EXPECT_EQ(second.msg(), "took too long");
}

TEST(Token, CompletionFromAnotherThreadWakesEveryWaiter) {
  auto t = token::NewToken(utils::Context::Background());
  std::vector<std::thread> waiters;
  std::vector<api::Ack> got(4);
  // i is copied because the loop goes on changing it. Each thread writes its own element of a
  // vector sized beforehand, so got needs no lock; join makes the results visible to the test.
  for (size_t i = 0; i < got.size(); ++i) waiters.emplace_back([&, i] { got[i] = t->Wait(10s); });
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  t->Done(MakeAck(api::SUCCESS, "ok"), nullptr);
  for (auto& w : waiters) w.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (const auto& a : got) EXPECT_EQ(a.msg(), "ok");
}

TEST(Token, WaitingForEverDoesNotOverflow) {
  auto t = token::NewToken(utils::Context::Background());
  t->Done(MakeAck(api::SUCCESS), nullptr);
  // The current time plus Duration::max() would overflow a signed tick count, so Wait must cope
  // with this limit in another way.
  EXPECT_EQ(t->Wait(utils::Duration::max()).status(), api::SUCCESS);
}

}  // namespace
