#pragma once
// The MQTT thing client as the rest of the agent sees it.
//
// Threads on which callbacks run:
//   - connection, value and registration callbacks: the MQTT library's delivery thread, one
//     message at a time in arrival order. They delay every later message: classify and hand off.
//   - status and error callbacks: the thread calling DialContext ("connecting", reconnection
//     failures) and the client's own worker thread ("connected", "disconnected", subscription
//     failures, lost connections). Both may run at the same time.
// Callbacks run under the client's read lock: they must not register further callbacks on the
// same client. They may publish (without waiting inside a message callback) and may call Close.
// After Close no status or message callback starts for a new connection; an event already under
// way may still be delivered.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/utils/context.h"
#include "framework/utils/error.h"
#include "wrap/zent-mqtt/library.h"
#include "wrap/zent-mqtt/topics.h"

namespace zmqtt {

// Topic, device identifier (the topic's level below the root, possibly empty) and payload of a
// connection or value message; the views live for the call only.
using ValueCallback = std::function<void(std::string_view topic, std::string_view identifier, std::string_view payload)>;
// Payload of a registration message (on the root topic itself); the view lives for the call only.
using RegistrationCallback = std::function<void(std::string_view payload)>;
// A failure: one of the kinds of topics.h (ErrReconnecting, ErrSubscribing, ErrConnectionLost)
// and its cause, which is never empty.
using ErrorCallback = std::function<void(const utils::Error& kind, const utils::Error& cause)>;
using StatusCallback = std::function<void(const Status& status)>;

// The outcome of a publication. Copyable; never throws.
class Token {
 public:
  explicit Token(std::shared_ptr<const Completion> c) : c_(std::move(c)) {}
  // None while the publication is still under way or when it succeeded.
  utils::Error Error() const { return c_->Err(); }
  // Waits at most `limit`, ending early when `ctx` ends; true when the publication completed
  // (successfully or not).
  bool Wait(const utils::Context& ctx, utils::Duration limit) const { return c_->Wait(ctx, limit); }
  // The same without a thread: `then(completed, err)` once, see Completion::OnDone.
  void OnDone(const utils::Context& ctx, utils::Duration limit, const std::shared_ptr<utils::Timers>& timers,
              Completion::Then then) const {
    c_->OnDone(ctx, limit, timers, std::move(then));
  }

 private:
  std::shared_ptr<const Completion> c_;
};

class ThingClient {
 public:
  virtual ~ThingClient() = default;
  // Disconnects at once when connected or reconnecting, and stops automatic reconnection for good.
  // Idempotent; callable from any thread, callbacks included. Reports no status.
  virtual void Close() = 0;
  // Close, then waits at most `limit` until the library has let the connection go: from then on
  // no message is taken, so none is acknowledged to the broker. True when it has (or there was
  // none). Not inside a callback of this client.
  virtual bool CloseAndWait(utils::Duration limit) = 0;
  // True while connected, and while the library re-establishes a lost connection on its own.
  virtual bool IsConnected() const = 0;
  // The server URI (scheme://host:port) of the last connection that got its subscriptions,
  // before its "connected" status is reported; empty before the first.
  virtual std::string Server() const = 0;
  // QoS 1, no retain. Returns at once; while disconnected the token is already failed.
  virtual Token Publish(const std::string& topic, std::string_view payload) = 0;
  // Each appends to its list; a callback registered twice runs twice per event. An event reaches
  // the callbacks registered when its broadcast starts; with none it is dropped.
  virtual void SubscribeToConnectionUpdates(ValueCallback cb) = 0;
  virtual void SubscribeToErrorUpdates(ErrorCallback cb) = 0;
  virtual void SubscribeToRegistrations(RegistrationCallback cb) = 0;
  virtual void SubscribeToStatusUpdates(StatusCallback cb) = 0;
  virtual void SubscribeToValueUpdates(ValueCallback cb) = 0;
};

}  // namespace zmqtt
