// Dialling the gateway: a refused port fails at once, a peer that takes the connection and never
// answers is given up at the dial's own limit, with the limit's error.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "framework/rpc/connection.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener; the kernel completes every connection into its backlog, and nothing is
// ever written back. Closed at once, its port refuses connections instead.
class Listener {
 public:
  explicit Listener(bool keep_open) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!keep_open) Close();
  }
  ~Listener() { Close(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
};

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
    Listener peer(c.listening);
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
