#pragma once
// A TCP proxy on loopback for fault tests: it sits between a client and a server (the agent and
// the broker or the gateway) and passes, holds back, delays or resets their connections on
// demand, as a flaky network would.
//
// Modes apply to open connections and to the ones accepted later:
// - Pass: bytes go through as they come.
// - BlackHole: connections are accepted and read, but nothing is delivered either way, as when
//   the route is gone; what was read is kept and delivered when the mode returns to Pass or
//   Delay (TCP retransmits once the route is back), unless an end has closed meanwhile.
// - Delay: every chunk is delivered the given time after it was read.
// - Reset: every connection is aborted with a TCP reset, and new ones are reset at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/utils/error.h"

namespace support {

class TcpProxy {
 public:
  enum class Mode { Pass, BlackHole, Delay, Reset };

  // Listens on a free loopback port and forwards to 127.0.0.1:`target_port`.
  static utils::Result<std::unique_ptr<TcpProxy>> Start(int target_port);
  ~TcpProxy();  // closes every connection and stops its thread
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Pass() { Set(Mode::Pass, {}); }
  void BlackHole() { Set(Mode::BlackHole, {}); }
  void Delay(std::chrono::milliseconds d) { Set(Mode::Delay, d); }
  void Reset() { Set(Mode::Reset, {}); }

  // Connections accepted so far, and those open now.
  size_t Accepted() const { return accepted_.load(); }
  size_t Open() const { return open_.load(); }

 private:
  struct State;
  TcpProxy() = default;
  void Set(Mode mode, std::chrono::milliseconds delay);
  void Loop();

  int port_ = 0;
  int target_port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<State> state_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace support
