#pragma once
// The thing client behind ThingClient: the library client, the on-connect subscriptions, the
// callback lists and the connect loop that DialContext runs.

#include <atomic>
#include <memory>
#include <thread>

#include "wrap/zent-mqtt/api.h"

namespace zmqtt {

// How long the client waits at each step. The defaults are the production values; tests shorten them.
struct Timing {
  utils::Duration connect_wait = 30s;        // one connection attempt
  utils::Duration retry_pause = 500ms;       // after an attempt that did not connect
  utils::Duration subscribe_wait = 30s;      // one on-connect subscription
  utils::Duration subscription_watch = 90s;  // the dial waits this long for the subscriptions
};

enum class SubscriptionState { Unset, Subscribing, Subscribed, Failed };

class mqttClient final : public ThingClient {
 public:
  // `lib` may be null when the library client could not be made: the client then never connects.
  mqttClient(RootTopic root, int qos, Timing timing, std::shared_ptr<LibraryClient> lib);
  // Closes the client. Safe inside any callback of this client: the teardown then moves to a
  // thread of its own.
  ~mqttClient() override;
  mqttClient(const mqttClient&) = delete;
  mqttClient& operator=(const mqttClient&) = delete;

  void Close() override;
  bool CloseAndWait(utils::Duration limit) override;
  bool IsConnected() const override;
  std::string Server() const override;
  Token Publish(const std::string& topic, std::string_view payload) override;
  void SubscribeToConnectionUpdates(ValueCallback cb) override;
  void SubscribeToErrorUpdates(ErrorCallback cb) override;
  void SubscribeToRegistrations(RegistrationCallback cb) override;
  void SubscribeToStatusUpdates(StatusCallback cb) override;
  void SubscribeToValueUpdates(ValueCallback cb) override;

  // The connect loop: tries until connected (with the subscriptions settled) or `ctx` ends.
  // Returns the last attempt's error or ErrSubscribing when set, else ctx's error, else none.
  utils::Error WaitForConnection(const utils::Context& ctx);

 private:
  struct Core;
  // Close's disconnection, or null when there was nothing to disconnect (or it was closed before).
  std::shared_ptr<Completion> close();
  std::shared_ptr<Core> core_;
  std::thread worker_;
};

}  // namespace zmqtt
