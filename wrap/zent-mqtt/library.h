#pragma once
// The seam between the thing client and the MQTT library: a small client interface, the options
// it is made from, and the factory that makes it. The default factory wraps Paho's async client;
// tests substitute clients that fail on demand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/utils/context.h"
#include "framework/utils/error.h"
#include "framework/utils/security.h"
#include "framework/utils/timer.h"

namespace zmqtt {

using namespace std::chrono_literals;

// The outcome of one library operation (connect, subscribe, publish, disconnect). Completed once,
// by whichever thread learns the result; waited on by any number of threads. Always made with
// make_shared (or Done).
class Completion : public std::enable_shared_from_this<Completion> {
 public:
  // An operation that is already over with `err` (none: succeeded).
  static std::shared_ptr<Completion> Done(utils::Error err);

  // The first call wins; later calls are ignored.
  void Complete(utils::Error err);
  bool IsDone() const;
  // None while running or after success.
  utils::Error Err() const;
  // Ends on completion, when `ctx` ends (cancellation or deadline), or after `limit`; true only
  // when the operation completed.
  bool Wait(const utils::Context& ctx, utils::Duration limit) const;
  // Wait without a thread: calls `then` once, with true and the result when the operation
  // completes, or with false when `ctx` ends or `limit` passes first (counted by `timers`, which
  // may go before: the limit then no longer counts). Runs on the thread that decides it: the
  // calling one when that is already decided, else the completing, the cancelling or the timers'
  // thread; `then` must not block.
  using Then = std::function<void(bool completed, const utils::Error& err)>;
  void OnDone(const utils::Context& ctx, utils::Duration limit, const std::shared_ptr<utils::Timers>& timers,
              Then then) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  utils::Error err_;
  mutable std::vector<std::function<void(const utils::Error&)>> thens_;
};

// What the thing client asks of a library client. Durations have whole-second resolution in Paho.
struct ClientOptions {
  std::string server_uri;  // tcp://host:port or ssl://host:port
  // With more than one entry, the brokers the library tries in order on every connection, the
  // first that answers winning (server_uri is then the first of them); otherwise unused.
  std::vector<std::string> server_uris;
  std::string client_id;
  int mqtt_version = 4;  // 3.1.1
  bool clean_session = true;
  bool automatic_reconnect = true;
  std::chrono::seconds min_retry_interval = 1s;
  std::chrono::seconds max_retry_interval = 5s;
  std::chrono::seconds keep_alive = 30s;
  std::chrono::seconds connect_timeout = 30s;
  std::shared_ptr<const utils::TLSConfig> tls;  // null: plain TCP
  // The login sent in CONNECT; an empty user name sends neither.
  std::string username;
  std::string password;
};

// One MQTT library connection. Every operation returns at once and never throws; failures arrive
// through the returned Completion (which may already be done).
class LibraryClient {
 public:
  // Run on library threads, never concurrently with each other for `message`. They must not block
  // or call back into the library client.
  struct Handlers {
    // After every successful connection: the first and each automatic reconnection, with the
    // server URI the connection was made to.
    std::function<void(const std::string& server)> connected;
    // When an established connection breaks (never for a requested disconnect). Never null.
    std::function<void(utils::Error cause)> connection_lost;
    // One call per incoming message, in arrival order; the views live for the call only.
    std::function<void(std::string_view topic, std::string_view payload)> message;
  };

  virtual ~LibraryClient() = default;
  // Once, before the first Connect. No handler runs after the client is destroyed.
  virtual void SetHandlers(Handlers handlers) = 0;
  virtual std::shared_ptr<Completion> Connect() = 0;
  // Also stops an automatic reconnection that is under way.
  virtual std::shared_ptr<Completion> Disconnect(std::chrono::milliseconds quiesce) = 0;
  // One filter per call, so that a refused filter is reported as a failure.
  virtual std::shared_ptr<Completion> Subscribe(const std::string& filter, int qos) = 0;
  virtual std::shared_ptr<Completion> Publish(const std::string& topic, std::string_view payload, int qos,
                                              bool retain) = 0;
  // False while the library re-establishes a lost connection.
  virtual bool IsConnected() const = 0;
};

using Factory = std::function<utils::Result<std::shared_ptr<LibraryClient>>(const ClientOptions&)>;

// The default factory: a Paho async client without persistence.
utils::Result<std::shared_ptr<LibraryClient>> NewPahoClient(const ClientOptions& options);

}  // namespace zmqtt
