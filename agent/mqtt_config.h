#pragma once
// The MQTT settings of the bridge agent, filled at start-up and read by the agent for its life.

#include <functional>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/utils/security.h"
#include "wrap/zent-mqtt/dialer.h"
#include "wrap/zent-mqtt/library.h"
#include "wrap/zent-mqtt/topics.h"

namespace agent {

struct PostTopics {
  std::string Config = "config";
  std::string Write = "write";
};

// Bounds of the agent's work while the gateway is slow or a device misbehaves.
struct Limits {
  // Synchronous requests (registrations, property creations) waiting for the gateway at a time.
  int64_t requestWindow = 256;
  // Bytes of device data waiting in the agent and of sends in flight, all together.
  int64_t memoryBudget = 64 << 20;
  // Largest message sent to the gateway (gRPC servers refuse larger ones by default).
  int64_t maxMessageSize = 4 << 20;
  // New properties one device message may create.
  int64_t maxNewProperties = 1000;
};

struct MQTTConfig {
  std::string BrokerURL;
  zmqtt::RootTopic RootTopic;
  std::string ServerCA;
  std::string ClientCert;
  std::string ClientKey;
  std::string ClientID;
  // The broker login; no user name: none is sent. The password is a secret: never logged.
  std::string Username;
  std::string Password;
  bool Logging = false;
  // kPersistent: the broker keeps the agent's session and its QoS 1 messages while it is away.
  zmqtt::BrokerSession Session = zmqtt::BrokerSession::kClean;
  std::shared_ptr<agent::PostTopics> PostTopics;  // qualified: the member reuses the type's name
  agent::Limits Limits;
  // host:port of the health and metrics endpoint; empty: none.
  std::string MetricsAddress;
  // The folder of the store that keeps device messages through outages; empty: no store. Its
  // bytes at most, and the age in seconds after which a stored message is dropped.
  std::string StoreDir;
  int64_t StoreMaxBytes = int64_t{1} << 30;
  int64_t StoreMaxAge = 86400;
  // Filled by the agent's constructor from the three files; null means plain TCP.
  std::shared_ptr<const utils::TLSConfig> tlsCfg;
  // Optional maker of MQTT library clients (tests substitute one); empty: the library's own.
  zmqtt::Factory factory;
};

// Root topic "/device", post topics "config" and "write", everything else empty.
inline MQTTConfig DefaultMQTTConfiguration() {
  MQTTConfig c;
  c.RootTopic = "/device";
  c.PostTopics = std::make_shared<PostTopics>();
  return c;
}

}  // namespace agent
