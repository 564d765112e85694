// The memory budget shared between devices: each device's share, the reserve kept for devices
// under their share, and the message larger than the whole budget.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/utils/budget.h"

namespace utils {
namespace {

constexpr int64_t K = 1 << 10;
constexpr int64_t M = 1 << 20;
using Refusal = ByteBudget::Refusal;
using Holdings = std::vector<std::pair<ByteBudget::Holder, int64_t>>;

// `count` holders from `first` on, each holding `each`.
Holdings Spread(ByteBudget::Holder first, int count, int64_t each, Holdings more = {}) {
  for (int i = 0; i < count; ++i) more.emplace_back(first + i, each);
  return more;
}

std::string Name(const std::optional<Refusal>& r) {
  if (!r) return "taken";
  return *r == Refusal::kBudget ? "budget" : "fair-share";
}

TEST(ByteBudget, SharesBetweenHoldersWithAFloorAndAReserve) {
  struct Case {
    std::string name;
    int64_t limit;
    Holdings held;  // taken unconditionally first
    ByteBudget::Holder asker;
    int64_t n;
    std::optional<Refusal> want;  // none: taken
  };
  const std::vector<Case> cases = {
      {"alone, within the budget less the reserve", 64 * M, {}, 1, 10 * M, std::nullopt},
      {"alone, into the reserve", 64 * M, {{1, 62 * M}}, 1, 3 * M / 2, Refusal::kBudget},
      {"one message larger than the whole budget", 64 * M, {}, 1, 64 * M + 1, Refusal::kBudget},
      {"larger than the whole budget, another over its share", 64 * M, {{1, 60 * M}}, 2, 64 * M + 1,
       Refusal::kBudget},
      {"over its share once another holds bytes", 64 * M, {{1, 40 * M}, {2, K}}, 1, K, Refusal::kFairShare},
      {"under its share, from the reserve while another is over", 64 * M, {{1, 63 * M}}, 2, M / 2, std::nullopt},
      {"under its share, the reserve spent", 64 * M, {{1, 63 * M}, {2, 900 * K}}, 3, 200 * K, Refusal::kBudget},
      {"under its share, the budget spent and nobody over", 64 * M, Spread(10, 63, M), 1, K, Refusal::kBudget},
      {"the share never below the floor", 64 * M, Spread(10, 200, 100 * K, {{1, 100 * K}}), 1, 800 * K,
       std::nullopt},
      {"beyond the floor", 64 * M, Spread(10, 200, 100 * K, {{1, 100 * K}}), 1, M, Refusal::kFairShare},
      {"nobody's bytes are no holder's", 64 * M, {{ByteBudget::kNobody, 40 * M}}, 1, 20 * M, std::nullopt},
      {"nobody's bytes open no reserve", 64 * M, {{ByteBudget::kNobody, 62 * M}}, 1, 2 * M, Refusal::kBudget},
      {"a budget below the floor: no reserve", 512 * K, {{1, 500 * K}}, 2, 12 * K, std::nullopt},
      {"a budget below the floor: first come first served", 512 * K, {{1, 400 * K}, {2, 100 * K}}, 1, 20 * K,
       Refusal::kBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(c.limit);
    std::vector<ByteBudget::Charge> charges;
    int64_t total = 0;
    for (const auto& [holder, n] : c.held) {
      charges.push_back(budget.Take(holder, n));
      total += n;
    }
    const int64_t before = budget.Held(c.asker);
    auto got = budget.TryTake(c.asker, c.n);
    EXPECT_EQ(Name(got ? std::nullopt : std::optional(got.error())), Name(c.want));
    EXPECT_EQ(budget.Used(), total + (got ? c.n : 0));
    EXPECT_EQ(budget.Held(c.asker), before + (got ? c.n : 0)) << "a refusal changes nothing";
    if (got) charges.push_back(std::move(*got));
    charges.clear();
    EXPECT_EQ(budget.Used(), 0);
    EXPECT_EQ(budget.Share(), c.limit) << "every holder gone";
  }
}

// A flooder alone fills the budget up to the reserve; ten quiet devices then each take small
// amounts, again and again, while it stays over its share and is refused.
TEST(ByteBudget, QuietDevicesAreTakenWhileAFlooderIsRefused) {
  ByteBudget budget(64 * M);
  std::vector<ByteBudget::Charge> flood;
  for (;;) {
    auto c = budget.TryTake(1, 3 * M / 2);
    if (!c) {
      EXPECT_EQ(c.error(), Refusal::kBudget) << "alone: the whole budget is its share";
      break;
    }
    flood.push_back(std::move(*c));
  }
  EXPECT_GT(budget.Used(), 60 * M);
  std::vector<ByteBudget::Charge> quiet;
  for (int round = 0; round < 20; ++round) {
    for (ByteBudget::Holder d = 2; d < 12; ++d) {
      auto c = budget.TryTake(d, 2 * K);
      ASSERT_TRUE(c) << "device " << d << " round " << round;
      quiet.push_back(std::move(*c));
    }
    auto refused = budget.TryTake(1, 3 * M / 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Refusal::kFairShare);
    // The flooder's sends complete one by one; its share stays the budget over eleven.
    if (!flood.empty()) flood.pop_back();
  }
  EXPECT_LE(budget.Used(), 64 * M);
  EXPECT_EQ(budget.Share(), 64 * M / 11);
}

}  // namespace
}  // namespace utils
