// Dialling the gateway: a refused port fails at once, a peer that takes the connection and never
// answers is given up at the dial's own limit, with the limit's error.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "framework/rpc/connection.h"
#include "tests/support/net/loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Dial, EndsAtTheLimitOrAtOnceWhenRefused) {
  struct Case {
    const char* name;
    bool listening;
    std::chrono::milliseconds limit;
    Clock::duration at_least, below;
  };
  const Case cases[] = {
      {"silent peer", true, 400ms, 400ms, 3s},
      {"refused port", false, 10s, 0ms, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::SilentListener peer;
    if (!c.listening) peer.Close();
    rpc::DialOptions opts;
    opts.timeout = c.limit;
    auto start = Clock::now();
    auto conn = rpc::Dial(utils::Context::Background(), peer.Address(), opts);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    if (c.listening) {
      EXPECT_EQ(conn.error(), utils::ErrDeadlineExceeded()) << conn.error().Message();
    } else {
      EXPECT_EQ(conn.error().Message(), "connection to " + peer.Address() + " failed");
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
