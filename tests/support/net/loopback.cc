#include "tests/support/net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds `fd` to a loopback port the kernel picks; that port, or 0.
int BindAnyPort(int fd) {
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Port 0 asks the kernel to choose; getsockname then overwrites the address with the port it
  // chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace

int ListenLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A port left in TIME_WAIT by an earlier connection may be picked again.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port = BindAnyPort(fd);
  if (port == 0 || listen(fd, backlog) != 0) {
    // close may change errno, and the caller is promised the original error.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The kernel completes connections into the backlog, so a listener that never calls accept still
// counts.
bool Accepts(int port) {
  int fd = DialLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int port = BindAnyPort(fd);
  close(fd);
  return port;
}

SilentListener::SilentListener() { fd_ = ListenLoopback(16, port_); }

void SilentListener::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close, such as the destructor's, do nothing. port_ is kept, so a test can still
  // dial it and be refused.
  fd_ = -1;
}

}  // namespace support
