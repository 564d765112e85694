#pragma once
// A small MQTT peer for tests, independent of the client under test (libmosquitto): it plays the
// devices (publishes) and watches what the agent publishes (subscribes, records).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/utils/error.h"

struct mosquitto;
struct mosquitto_message;

namespace support {

struct ProbeMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// A last will, published by the broker when the probe's connection ends without a DISCONNECT.
struct ProbeWill {
  std::string topic;
  std::string payload;
  int qos = 1;
};

class Probe {
 public:
  // Connects (MQTT 3.1.1, clean session) to 127.0.0.1:port and starts the network thread.
  static utils::Result<std::unique_ptr<Probe>> Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                       const ProbeWill* will = nullptr);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Waits for the SUBACK.
  utils::Error Subscribe(const std::string& filter, int qos = 1);
  // Waits until the message has left (QoS 0) or been acknowledged (QoS 1 and 2).
  utils::Error Publish(const std::string& topic, std::string_view payload, int qos = 0, bool retain = false);
  // The first recorded message matching `pred` (any message when empty), waiting up to `timeout`.
  std::optional<ProbeMessage> WaitFor(std::function<bool(const ProbeMessage&)> pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<ProbeMessage> WaitForTopic(const std::string& topic,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<ProbeMessage> Messages() const;
  // Ends the connection without a DISCONNECT, as a device that drops off: the broker publishes
  // the will.
  void Drop();

 private:
  Probe() = default;
  static void OnConnect(struct mosquitto*, void* self, int rc);
  static void OnSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnPublish(struct mosquitto*, void* self, int mid);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  utils::Error WaitMid(int mid, std::chrono::milliseconds timeout);

  struct mosquitto* mosq_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int connack_ = -1;
  std::vector<int> done_mids_;
  std::vector<ProbeMessage> messages_;
};

}  // namespace support
