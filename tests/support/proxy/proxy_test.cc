// The fault proxy itself, against an echo server: what each mode does to a connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/net/loopback.h"
#include "tests/support/proxy/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Echoes every byte back, one connection at a time.
class Echo {
 public:
  Echo() {
    fd_ = support::ListenLoopback(8, port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[1024];
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (stop_) break;
          if (poll(&q, 1, 50) <= 0) continue;
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          (void)!write(c, buf, size_t(n));
        }
        close(c);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What came back within `limit`: the text, "<reset>" or "<closed>".
std::string Read(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(limit.count())) <= 0) return "";
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return errno == ECONNRESET ? "<reset>" : "<error>";
  if (n == 0) return "<closed>";
  return std::string(buf, size_t(n));
}

TEST(TcpProxy, PassesHoldsDelaysAndResets) {
  Echo echo;
  auto proxy = support::TcpProxy::Start(echo.Port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto& p = **proxy;

  int fd = support::DialLoopback(p.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "a", 1), 1);
  EXPECT_EQ(Read(fd, 5s), "a");

  // Held while black-holed, delivered once the route is back.
  p.BlackHole();
  ASSERT_EQ(write(fd, "b", 1), 1);
  EXPECT_EQ(Read(fd, 300ms), "");
  p.Pass();
  EXPECT_EQ(Read(fd, 5s), "b");

  // Each way is delayed.
  p.Delay(150ms);
  auto start = Clock::now();
  ASSERT_EQ(write(fd, "c", 1), 1);
  EXPECT_EQ(Read(fd, 5s), "c");
  EXPECT_GE(Clock::now() - start, 300ms);

  // Open connections are reset, and so are new ones.
  p.Reset();
  EXPECT_EQ(Read(fd, 5s), "<reset>");
  close(fd);
  fd = support::DialLoopback(p.Port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Read(fd, 5s), "<reset>");
  close(fd);

  p.Pass();
  fd = support::DialLoopback(p.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "d", 1), 1);
  EXPECT_EQ(Read(fd, 5s), "d");
  close(fd);
  EXPECT_EQ(p.Accepted(), 3u);
}

}  // namespace
