#pragma once
// A stand-in broker that speaks just enough MQTT 3.1.1 to script answers a real broker will not
// give: it can refuse chosen subscription filters (SUBACK 0x80), or accept connections and never
// answer them.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/utils/error.h"

namespace support {

class ScriptedBroker {
 public:
  enum class Mode {
    Silent,  // accepts TCP connections and reads, but never sends anything
    Answer,  // CONNACK accepted, SUBACK granting QoS 0 except for the refused filters, PINGRESP
  };

  static utils::Result<std::unique_ptr<ScriptedBroker>> Start(Mode mode, std::set<std::string> refused = {});
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  // CONNECTs are answered with this return code (0 accepts; 1-5 refuse, and the connection is
  // closed).
  void SetConnackCode(int code) { connack_code_ = code; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  int Disconnects() const { return disconnects_.load(); }
  // Every filter subscribed so far, in order.
  std::vector<std::string> Filters() const;

 private:
  ScriptedBroker() = default;
  void Serve();
  // Handles the complete packets at the front of `buf`; false when the connection should end.
  bool Handle(int fd, std::string& buf);

  Mode mode_ = Mode::Answer;
  std::set<std::string> refused_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> connack_code_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> disconnects_{0};
  mutable std::mutex mu_;
  std::vector<std::string> filters_;
};

}  // namespace support
