#include "wrap/zent-mqtt/paho_client.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace zmqtt {
namespace {

utils::Error FromException(const std::exception& e) { return utils::Error::New(e.what()); }

// The refusals an MQTT 3.1.1 broker answers a CONNECT with; Paho reports them as the failed
// connect's return code, and its own text names only the code.
std::string_view ConnackReason(int code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return {};
  }
}

utils::Error ErrRefused(int code) {
  return utils::Errorf("subscription refused by the broker (granted qos {:#04x})", code);
}

// Turns Paho completions into Completions. One listener serves every operation of a client: each
// operation carries its id as user context, so a repeated notification (Paho 1.2 reports a
// successful connect twice) finds nothing and is ignored.
//
// Paho signals a token's condition variable after calling the listener, so dropping the last
// reference to a token as soon as the listener ran could free it under Paho's feet: completed
// tokens are kept a while before they are released.
class Listener final : public mqtt::iaction_listener {
 public:
  enum class Kind { Connect, Subscribe, Publish, Disconnect };
  static constexpr auto kKeepCompleted = std::chrono::seconds(1);

  // Registers an operation before it is handed to Paho, so that its completion always finds it.
  std::pair<void*, std::shared_ptr<Completion>> Begin(Kind kind) {
    auto c = std::make_shared<Completion>();
    std::deque<Retired> expired;
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    while (!retired_.empty() && now - retired_.front().since > kKeepCompleted) {
      expired.push_back(std::move(retired_.front()));
      retired_.pop_front();
    }
    uint64_t id = ++next_id_;
    pending_.emplace(id, Entry{kind, c, nullptr});
    return {reinterpret_cast<void*>(static_cast<uintptr_t>(id)), c};
  }

  // Keeps Paho's token of a started operation until a while after it completed.
  void Attach(void* ctx, mqtt::token_ptr tok) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Id(ctx));
    if (it != pending_.end()) {
      it->second.token = std::move(tok);
    } else {
      retired_.push_back({std::chrono::steady_clock::now(), std::move(tok)});
    }
  }

  // The operation could not be started.
  std::shared_ptr<Completion> Abandon(void* id, utils::Error err) {
    auto e = Take(id);
    if (e.completion) e.completion->Complete(std::move(err));
    return e.completion;
  }

  // Fails whatever is still pending once Paho can no longer report it.
  void FailAll(const utils::Error& err) {
    std::unordered_map<uint64_t, Entry> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(pending_);
    }
    for (auto& [id, e] : rest) e.completion->Complete(err);
  }

  // The server URI of the last connect this listener saw succeed.
  std::string Server() const {
    std::lock_guard lock(mu_);
    return server_;
  }
  void SetServer(std::string uri) {
    std::lock_guard lock(mu_);
    server_ = std::move(uri);
  }

  void on_success(const mqtt::token& tok) override {
    auto e = Take(tok.get_user_context());
    if (!e.completion) return;
    utils::Error err;
    if (e.kind == Kind::Connect) {
      // Paho names the server only here, for a connect it was asked for; the connected handler,
      // which follows on the same thread, reads it.
      try {
        if (auto uri = tok.get_connect_response().get_server_uri(); !uri.empty()) SetServer(std::move(uri));
      } catch (const std::exception&) {
      }
    }
    if (e.kind == Kind::Subscribe) {
      // MQTT 3.1.1 reports a refused filter as granted QoS 0x80 in the SUBACK; make sure a success
      // does not hide one.
      try {
        const mqtt::subscribe_response rsp = tok.get_subscribe_response();
        for (auto code : rsp.get_reason_codes()) {
          if (static_cast<int>(code) >= MQTT_BAD_SUBSCRIBE) {
            err = ErrRefused(static_cast<int>(code));
            break;
          }
        }
      } catch (const std::exception& ex) {
        err = FromException(ex);
      }
    }
    e.completion->Complete(std::move(err));
  }

  void on_failure(const mqtt::token& tok) override {
    auto e = Take(tok.get_user_context());
    if (!e.completion) return;
    if (e.kind == Kind::Subscribe && tok.get_return_code() == MQTT_BAD_SUBSCRIBE) {
      e.completion->Complete(ErrRefused(MQTT_BAD_SUBSCRIBE));
      return;
    }
    if (auto reason = ConnackReason(tok.get_return_code()); e.kind == Kind::Connect && !reason.empty()) {
      e.completion->Complete(utils::Errorf("the broker refused the connection: {} (CONNACK return code {})", reason,
                                           tok.get_return_code()));
      return;
    }
    utils::Error err;
    try {
      // The token is complete: this only turns its failure into the exception that carries the text.
      const_cast<mqtt::token&>(tok).try_wait();
    } catch (const std::exception& ex) {
      err = FromException(ex);
    }
    if (!err) err = utils::Errorf("mqtt operation failed (code {})", tok.get_return_code());
    e.completion->Complete(std::move(err));
  }

 private:
  struct Entry {
    Kind kind = Kind::Connect;
    std::shared_ptr<Completion> completion;
    mqtt::token_ptr token;
  };
  struct Retired {
    std::chrono::steady_clock::time_point since;
    mqtt::token_ptr token;
  };

  static uint64_t Id(void* ctx) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx)); }

  Entry Take(void* ctx) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Id(ctx));
    if (it == pending_.end()) return {};
    Entry e = std::move(it->second);
    pending_.erase(it);
    if (e.token) retired_.push_back({std::chrono::steady_clock::now(), std::move(e.token)});
    return e;
  }

  mutable std::mutex mu_;
  std::string server_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, Entry> pending_;
  std::deque<Retired> retired_;
};

// One Paho client and the listener of its operations.
struct PahoConnection {
  explicit PahoConnection(const ClientOptions& o)
      : cli(std::make_unique<mqtt::async_client>(o.server_uri, o.client_id,
                                                  static_cast<mqtt::iclient_persistence*>(nullptr))) {
    listener.SetServer(o.server_uri);
  }
  ~PahoConnection() {
    // Destroying the Paho client ends its callbacks; only then may the listener go.
    cli.reset();
    listener.FailAll(utils::Error::New("mqtt client destroyed"));
  }
  Listener listener;
  std::unique_ptr<mqtt::async_client> cli;
  bool used = false;  // a connect was started on it
};

// With a list of servers Paho walks the list on every connect, but it names the server it reached
// rightly only for the first connect of a client (later ones report the list's first entry), and
// its automatic reconnection names none. So with a list every connect is made on a fresh Paho
// client, and this client reconnects by itself after a loss, Paho's own reconnection being off:
// the two never race. A single server keeps one Paho client and Paho's reconnection.
class PahoClient final : public LibraryClient {
 public:
  PahoClient(const ClientOptions& o)
      : options_(o),
        opts_(PahoConnectOptions(o)),
        list_(o.server_uris.size() > 1),
        reconnects_itself_(list_ && o.automatic_reconnect),
        retry_min_(o.min_retry_interval),
        retry_max_(o.max_retry_interval),
        // Each server of the list may take the whole connect timeout.
        attempt_limit_(o.connect_timeout * static_cast<int>(std::max<size_t>(o.server_uris.size(), 1)) + 5s),
        conn_(std::make_shared<PahoConnection>(o)) {
    current_.store(conn_.get());
    if (reconnects_itself_) {
      reconnector_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "mqtt-reconnect");
        Reconnect();
      });
    }
  }

  ~PahoClient() override {
    if (reconnects_itself_) {
      utils::CancelFunc cancel;
      {
        std::lock_guard lock(rmu_);
        stop_ = true;
        cancel = std::exchange(attempt_cancel_, nullptr);
      }
      rcv_.notify_all();
      if (cancel) cancel();
      reconnector_.join();
    }
    std::shared_ptr<PahoConnection> last;
    {
      std::unique_lock lock(cmu_);
      last = std::exchange(conn_, nullptr);
      current_.store(nullptr);
    }
  }

  void SetHandlers(Handlers h) override {
    std::unique_lock lock(cmu_);
    handlers_ = std::make_shared<Handlers>(std::move(h));
    Install(*conn_, handlers_);
  }

  std::shared_ptr<Completion> Connect() override {
    std::shared_ptr<PahoConnection> old;
    if (list_) {
      bool used;
      std::shared_ptr<Handlers> handlers;
      {
        std::shared_lock lock(cmu_);
        used = conn_->used;
        handlers = handlers_;
      }
      std::shared_ptr<PahoConnection> fresh;
      if (used) {
        fresh = std::make_shared<PahoConnection>(options_);
        // Not current yet: its handlers pass nothing on until the swap.
        if (handlers) Install(*fresh, handlers);
      }
      std::unique_lock lock(cmu_);
      if (fresh) {
        old = std::exchange(conn_, std::move(fresh));
        current_.store(conn_.get());
      }
      conn_->used = true;
    }
    // Off every lock and never on a Paho thread (Connect is called by the dial and the
    // reconnection only): destroying a Paho client waits for its callbacks. The swap took the
    // lock exclusively, so no operation is still inside the old one.
    old.reset();
    std::shared_lock lock(cmu_);
    PahoConnection& c = *conn_;
    auto [id, done] = c.listener.Begin(Listener::Kind::Connect);
    try {
      c.listener.Attach(id, c.cli->connect(opts_, id, c.listener));
    } catch (const std::exception& e) {
      return c.listener.Abandon(id, FromException(e));
    }
    return done;
  }

  std::shared_ptr<Completion> Disconnect(std::chrono::milliseconds quiesce) override {
    if (reconnects_itself_) {
      utils::CancelFunc cancel;
      {
        std::lock_guard lock(rmu_);
        lost_ = false;
        cancel = std::exchange(attempt_cancel_, nullptr);
      }
      rcv_.notify_all();
      if (cancel) cancel();
    }
    std::shared_lock lock(cmu_);
    PahoConnection& c = *conn_;
    auto [id, done] = c.listener.Begin(Listener::Kind::Disconnect);
    try {
      c.listener.Attach(id, c.cli->disconnect(static_cast<int>(quiesce.count()), id, c.listener));
    } catch (const std::exception& e) {
      return c.listener.Abandon(id, FromException(e));
    }
    return done;
  }

  std::shared_ptr<Completion> Subscribe(const std::string& filter, int qos) override {
    std::shared_lock lock(cmu_);
    PahoConnection& c = *conn_;
    auto [id, done] = c.listener.Begin(Listener::Kind::Subscribe);
    try {
      c.listener.Attach(id, c.cli->subscribe(filter, qos, id, c.listener));
    } catch (const std::exception& e) {
      return c.listener.Abandon(id, FromException(e));
    }
    return done;
  }

  std::shared_ptr<Completion> Publish(const std::string& topic, std::string_view payload, int qos,
                                      bool retain) override {
    std::shared_lock lock(cmu_);
    PahoConnection& c = *conn_;
    auto [id, done] = c.listener.Begin(Listener::Kind::Publish);
    try {
      c.listener.Attach(id, c.cli->publish(topic, payload.data(), payload.size(), qos, retain, id, c.listener));
    } catch (const std::exception& e) {
      return c.listener.Abandon(id, FromException(e));
    }
    return done;
  }

  bool IsConnected() const override {
    std::shared_lock lock(cmu_);
    return conn_->cli->is_connected();
  }

 private:
  // The handlers of a Paho client that is not (or no longer) the current one pass nothing on:
  // only the current one may report connections. Paho calls the connected handler holding its
  // own lock, so they read current_ rather than take cmu_, which is held around calls into Paho.
  void Install(PahoConnection& c, std::shared_ptr<Handlers> shared) {
    const PahoConnection* self = &c;
    c.cli->set_connected_handler([this, self, shared](const std::string&) {
      if (!IsCurrent(self)) return;
      if (reconnects_itself_) SetLost(false);
      if (shared->connected) shared->connected(self->listener.Server());
    });
    c.cli->set_connection_lost_handler([this, self, shared](const std::string& cause) {
      if (!IsCurrent(self)) return;
      if (reconnects_itself_) SetLost(true);
      if (!shared->connection_lost) return;
      shared->connection_lost(cause.empty() ? utils::Error::New("connection to the broker lost")
                                            : utils::Errorf("connection to the broker lost: {}", cause));
    });
    c.cli->set_message_callback([shared](mqtt::const_message_ptr m) {
      if (shared->message && m) shared->message(m->get_topic(), m->get_payload());
    });
  }

  bool IsCurrent(const PahoConnection* c) const { return current_.load() == c; }

  void SetLost(bool lost) {
    {
      std::lock_guard lock(rmu_);
      lost_ = lost;
    }
    rcv_.notify_all();
  }

  // After each loss: waits the retry interval (growing from the least to the most after each
  // failed attempt, as Paho's own reconnection does) and connects again through the whole list,
  // until connected, disconnected on request or destroyed.
  void Reconnect() {
    auto pause = retry_min_;
    std::unique_lock lock(rmu_);
    for (;;) {
      rcv_.wait(lock, [&] { return stop_ || lost_; });
      if (stop_) return;
      if (rcv_.wait_for(lock, pause, [&] { return stop_ || !lost_; })) {
        pause = retry_min_;
        continue;
      }
      auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
      attempt_cancel_ = cancel;
      lock.unlock();
      auto attempt = Connect();
      bool connected = attempt->Wait(ctx, attempt_limit_) && !attempt->Err();
      lock.lock();
      attempt_cancel_ = nullptr;
      // The connected handler clears lost_ once the connection is up.
      pause = connected ? retry_min_ : std::min(pause * 2, retry_max_);
    }
  }

  const ClientOptions options_;
  const mqtt::connect_options opts_;
  const bool list_;
  const bool reconnects_itself_;
  const std::chrono::seconds retry_min_;
  const std::chrono::seconds retry_max_;
  const std::chrono::seconds attempt_limit_;

  // The current Paho client; operations hold the lock shared while they hand work to it, so a
  // replaced one has no user left once the swap is done.
  mutable std::shared_mutex cmu_;
  std::shared_ptr<PahoConnection> conn_;
  std::shared_ptr<Handlers> handlers_;
  std::atomic<const PahoConnection*> current_{nullptr};  // conn_, written under cmu_

  // The reconnection of a server list; `rcv_` signals changes of lost_ and stop_.
  std::mutex rmu_;
  std::condition_variable rcv_;
  bool lost_ = false;
  bool stop_ = false;
  utils::CancelFunc attempt_cancel_;
  std::thread reconnector_;
};

// OpenSSL's defaults without the suites of SSL 3 and TLS 1.0/1.1: only TLS 1.2 suites remain.
constexpr const char* kTLS12CipherSuites = "DEFAULT:!SSLv3:!TLSv1";

// Paho takes only a lowest version, and none above TLS 1.2; the highest is always the TLS
// library's own, 1.3. 0 when the range cannot be applied as asked.
int PahoSslVersion(const utils::TLSConfig& tls) {
  if (tls.max_version != utils::kTLS13) return 0;
  switch (tls.min_version) {
    case utils::kTLS10:
      return MQTT_SSL_VERSION_TLS_1_0;
    case utils::kTLS11:
      return MQTT_SSL_VERSION_TLS_1_1;
    case utils::kTLS12:
      return MQTT_SSL_VERSION_TLS_1_2;
    default:
      return 0;
  }
}

}  // namespace

mqtt::connect_options PahoConnectOptions(const ClientOptions& o) {
  mqtt::connect_options opts;
  opts.set_mqtt_version(o.mqtt_version);
  opts.set_clean_session(o.clean_session);
  if (o.server_uris.size() > 1) {
    opts.set_servers(std::make_shared<mqtt::string_collection>(o.server_uris));
  }
  // A server list is reconnected by PahoClient itself.
  if (o.automatic_reconnect && o.server_uris.size() <= 1) {
    opts.set_automatic_reconnect(o.min_retry_interval, o.max_retry_interval);
  } else {
    opts.set_automatic_reconnect(false);
  }
  opts.set_keep_alive_interval(o.keep_alive);
  opts.set_connect_timeout(o.connect_timeout);
  if (!o.username.empty()) {
    opts.set_user_name(o.username);
    if (!o.password.empty()) opts.set_password(o.password);
  }
  if (o.tls) {
    mqtt::ssl_options ssl;
    ssl.set_trust_store(o.tls->ca_file);
    if (!o.tls->cert_file.empty()) {
      ssl.set_key_store(o.tls->cert_file);
      ssl.set_private_key(o.tls->key_file.empty() ? o.tls->cert_file : o.tls->key_file);
    }
    // Checks the chain and that the certificate names the host we dialled.
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    ssl.set_ssl_version(PahoSslVersion(*o.tls));
    // The library (1.3 with OpenSSL 3) does not turn that version into a floor of its own, so
    // a floor of 1.2 also leaves out every cipher suite older versions could agree on: a
    // broker that offers TLS 1.1 at most then finds none in common and the handshake fails.
    // TLS 1.3 suites are configured apart and stay.
    if (o.tls->min_version >= utils::kTLS12) ssl.set_enabled_cipher_suites(kTLS12CipherSuites);
    opts.set_ssl(std::move(ssl));
  }
  return opts;
}

utils::Result<std::shared_ptr<LibraryClient>> NewPahoClient(const ClientOptions& options) {
  // Left to the library's default, the version range would silently be wider than asked.
  if (options.tls && PahoSslVersion(*options.tls) == 0) {
    return utils::Fail(utils::Errorf("error creating mqtt client: TLS versions {:#06x} to {:#06x} cannot be applied",
                                     options.tls->min_version, options.tls->max_version));
  }
  try {
    return std::make_shared<PahoClient>(options);
  } catch (const std::exception& e) {
    return utils::Fail(utils::WrapErrorf(FromException(e), "error creating mqtt client: {}"));
  }
}

}  // namespace zmqtt
