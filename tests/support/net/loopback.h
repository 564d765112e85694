#pragma once
// TCP on 127.0.0.1 for fixtures and tests: listeners on ports the kernel picks, and dials.

#include <string>

namespace support {

// A socket listening on 127.0.0.1 at a port the kernel picked, written to `port`; -1 on
// failure, with errno set.
int ListenLoopback(int backlog, int& port);

// A connected socket to 127.0.0.1:`port`; -1 when refused or on failure.
int DialLoopback(int port);

// Whether something accepts connections on 127.0.0.1:`port`.
bool Accepts(int port);

// A free loopback TCP port: bound with port 0, then released.
int FreePort();

// A loopback port that takes connections into its backlog and never answers. Once closed, its
// port refuses connections.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool Listening() const { return fd_ >= 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace support
