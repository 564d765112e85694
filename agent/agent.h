#pragma once
// The bridge agent: joins the gateway's command stream with the devices' MQTT traffic.
//
// Threads: Initialize/Close on the runner's thread; the gateway handlers on the command-stream
// thread (queued actions may replay on other threads); the MQTT handlers on the MQTT library's
// delivery thread, where they only classify a message and post the work to the agent's
// executor; the status and error subscribers on the MQTT client's threads.
//
// Order: the work of one device runs one task after another, in the order its MQTT messages
// arrived (keyed by thing id once the device is known, by identifier while it registers), so its
// reports leave in that order; different devices run in parallel, and a slow request of one
// never holds up another. Each thing's state reports carry strictly increasing timestamps.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/cache.h"
#include "agent/mqtt_config.h"
#include "device/device.h"
#include "device/factory.h"
#include "framework/baseagent/agent.h"
#include "framework/utils/context.h"
#include "framework/utils/executor.h"
#include "framework/utils/strand.h"
#include "framework/utils/timer.h"
#include "wrap/zent-mqtt/api.h"
#include "wrap/zent-mqtt/client.h"
#include "wrap/zent-mqtt/library.h"

namespace agent {

using ComStatus = gateway::ComState::ComStatus;

struct AgentOptions {
  // Workers for the per-message tasks. Synchronous gateway requests (registrations, property
  // creations) hold a worker for their duration, so this bounds concurrent registrations.
  size_t workers = 16;
  // Tasks waiting for a worker, all devices together; beyond it a message is dropped, counted
  // and logged (memory stays bounded while the gateway is slow).
  size_t queue = 200000;
  // Largest device payload taken. A larger one is refused whole: the values it carries would
  // exceed the gateway's message size, and that one failed call would end the gateway
  // connection for every device.
  size_t maxPayload = 2 << 20;
  utils::Duration syncTimeout = std::chrono::seconds(60);
  utils::Duration publishTimeout = std::chrono::seconds(30);
  // MQTT client timings (tests shorten them).
  zmqtt::Timing mqttTiming;
  // Optional maker of MQTT library clients; empty keeps the library's.
  zmqtt::Factory factory;
};

class genericAgent final : public baseagent::BaseAgent, public std::enable_shared_from_this<genericAgent> {
 public:
  genericAgent(std::shared_ptr<MQTTConfig> config, AgentOptions opts);
  ~genericAgent() override;

  utils::Error Close() override;
  utils::Error HandleAction(const gateway::Action& action) override;
  utils::Error HandleComState(const gateway::ComState& state) override;
  utils::Error HandleConfiguration(const gateway::Config& config) override;
  utils::Error HandleDelete(const gateway::Delete& del) override;
  utils::Error HandleProperty(const gateway::Property& property) override;
  utils::Error HandleThing(const gateway::Thing& thing) override;
  utils::Error HandleWrite(const gateway::Write& write) override;
  utils::Error Initialize(const utils::Context& ctx, baseagent::ServicePtr service) override;

  void HandleMQTTStatus(const zmqtt::Status& status);
  void HandleMQTTErrors(const utils::Error& errType, const utils::Error& errDesc);
  void HandleRegistrations(std::string_view payload);
  void HandleValueUpdates(std::string_view topic, std::string_view payload);
  void HandleConnections(std::string_view topic, std::string_view payload);

  bool ready() const;
  bool initializing() const;

  // Messages dropped because the task queue was full.
  uint64_t Dropped() const { return executor_->Rejected() + strand_->Rejected(); }
  // Tasks waiting for a worker (tests).
  size_t Waiting() const { return strand_->Waiting(); }
  // The current cache (tests).
  CachePtr CurrentCache() const { return snapshot()->cache; }

 private:
  // Timestamps of state reports: the clock, or one past the thing's previous report when the
  // clock has not moved on, so that the gateway can tell which of two quick reports is newer.
  class stateClock {
   public:
    int64_t Next(uint64_t thingId) {
      int64_t now = utils::UnixMilli();
      std::lock_guard lock(mu_);
      int64_t& last = last_[thingId];
      last = std::max(now, last + 1);
      return last;
    }
    void Forget(uint64_t thingId) {
      std::lock_guard lock(mu_);
      last_.erase(thingId);
    }

   private:
    std::mutex mu_;
    std::unordered_map<uint64_t, int64_t> last_;
  };
  // What a task works on, taken when it starts and kept alive until it ends, so that a task
  // still running after Close or a new Initialize never sees a null.
  struct Session {
    CachePtr cache;
    baseagent::ServicePtr service;
    utils::Context ctx;
    std::shared_ptr<zmqtt::ThingClient> client;
    std::shared_ptr<stateClock> stamps;  // per connection, like the cache
  };
  // Shared, not copied: a task keeps one reference instead of five.
  using SessionPtr = std::shared_ptr<const Session>;
  SessionPtr snapshot() const;
  // Publishes session_ to the tasks taken from now on; under refs_mu_.
  void publishLocked() { shared_ = std::make_shared<const Session>(session_); }
  // Runs `task` after the earlier tasks of `key`; false (and counted, logged) when dropped.
  bool post(const std::string& key, std::function<void()> task);
  static std::string thingKey(uint64_t thingId);
  // Nothing when `payload` is within opts_.maxPayload.
  utils::Error checkSize(std::string_view payload) const;
  static std::string identifierKey(const std::string& identifier);
  // Marks `identifier` as registering and posts `work` under its key; the mark goes with the
  // task, whether it ran or was dropped. False when the identifier was marked already.
  bool postRegistration(const Session& s, const std::string& identifier, std::function<void()> work);
  // UpdateThingState with the thing's next timestamp.
  void sendState(const Session& s, uint64_t thingId, thingstate::ThingStatus status,
                 std::vector<thingstate::StateOption> options = {});

  utils::Error newRegistration(const Session& s, const google::protobuf::Struct& thing, const std::string& identifier);
  void reRegistration(const Session& s, const device::DevicePtr& dev, const google::protobuf::Struct& thing);
  void registerFromData(const Session& s, const std::string& identifier, const std::string& payload);
  // A data message in the device's turn: decodes it and, when it needs no gateway request, sends
  // its values. Returns the rest of the work when that must wait: for the gateway's answers, or,
  // with `mustNotWait` (the delivery thread), for a free send slot. Empty when done.
  utils::KeyedStrand::Task dataTask(const SessionPtr& sp, const device::DevicePtr& dev, const std::string& identifier,
                                    std::string_view payload, bool mustNotWait);
  // The requests a message needs (new properties, a changed format), then its values and state.
  void sendData(const Session& s, const device::DevicePtr& dev, const std::string& identifier, device::State& state);
  void connectionTask(const Session& s, const device::DevicePtr& dev, const std::string& payload);
  utils::Error publish(const Session& s, const std::string& postTopic, const std::string& mainIdentifier,
                       const std::string& payload);

  const std::shared_ptr<MQTTConfig> config_;
  const AgentOptions opts_;

  // Guards status only, as the command dispatch and the MQTT threads read it on every message.
  mutable std::shared_mutex mu_;
  ComStatus status_ = gateway::ComState::ERROR;

  // Guards the references replaced by Initialize, HandleComState and Close.
  mutable std::mutex refs_mu_;
  Session session_;
  SessionPtr shared_ = std::make_shared<const Session>();
  utils::CancelFunc cancel_;

  std::atomic<int64_t> lastDropLog_{0};

  // Last members: the destructor stops the executor before anything else goes, so its workers
  // finish while everything above is alive.
  std::unique_ptr<utils::Executor> executor_;
  std::unique_ptr<utils::KeyedStrand> strand_;
};

// Loads the broker TLS files when a CA is configured ("error loading broker TLS files: %v").
utils::Result<std::shared_ptr<genericAgent>> NewGenericAgent(std::shared_ptr<MQTTConfig> config,
                                                             AgentOptions opts = {});

}  // namespace agent
