#include "wrap/zent-mqtt/paho_client.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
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

  void on_success(const mqtt::token& tok) override {
    auto e = Take(tok.get_user_context());
    if (!e.completion) return;
    utils::Error err;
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

  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, Entry> pending_;
  std::deque<Retired> retired_;
};

class PahoClient final : public LibraryClient {
 public:
  PahoClient(const ClientOptions& o)
      : opts_(PahoConnectOptions(o)),
        cli_(std::make_unique<mqtt::async_client>(o.server_uri, o.client_id,
                                                   static_cast<mqtt::iclient_persistence*>(nullptr))) {}

  ~PahoClient() override {
    // Destroying the Paho client ends its callbacks; only then may the listener go.
    cli_.reset();
    listener_.FailAll(utils::Error::New("mqtt client destroyed"));
  }

  void SetHandlers(Handlers h) override {
    auto shared = std::make_shared<Handlers>(std::move(h));
    cli_->set_connected_handler([shared](const std::string&) {
      if (shared->connected) shared->connected();
    });
    cli_->set_connection_lost_handler([shared](const std::string& cause) {
      if (!shared->connection_lost) return;
      shared->connection_lost(cause.empty() ? utils::Error::New("connection to the broker lost")
                                            : utils::Errorf("connection to the broker lost: {}", cause));
    });
    cli_->set_message_callback([shared](mqtt::const_message_ptr m) {
      if (shared->message && m) shared->message(m->get_topic(), m->get_payload());
    });
  }

  std::shared_ptr<Completion> Connect() override {
    auto [id, c] = listener_.Begin(Listener::Kind::Connect);
    try {
      listener_.Attach(id, cli_->connect(opts_, id, listener_));
    } catch (const std::exception& e) {
      return listener_.Abandon(id, FromException(e));
    }
    return c;
  }

  std::shared_ptr<Completion> Disconnect(std::chrono::milliseconds quiesce) override {
    auto [id, c] = listener_.Begin(Listener::Kind::Disconnect);
    try {
      listener_.Attach(id, cli_->disconnect(static_cast<int>(quiesce.count()), id, listener_));
    } catch (const std::exception& e) {
      return listener_.Abandon(id, FromException(e));
    }
    return c;
  }

  std::shared_ptr<Completion> Subscribe(const std::string& filter, int qos) override {
    auto [id, c] = listener_.Begin(Listener::Kind::Subscribe);
    try {
      listener_.Attach(id, cli_->subscribe(filter, qos, id, listener_));
    } catch (const std::exception& e) {
      return listener_.Abandon(id, FromException(e));
    }
    return c;
  }

  std::shared_ptr<Completion> Publish(const std::string& topic, std::string_view payload, int qos,
                                      bool retain) override {
    auto [id, c] = listener_.Begin(Listener::Kind::Publish);
    try {
      listener_.Attach(id, cli_->publish(topic, payload.data(), payload.size(), qos, retain, id, listener_));
    } catch (const std::exception& e) {
      return listener_.Abandon(id, FromException(e));
    }
    return c;
  }

  bool IsConnected() const override { return cli_->is_connected(); }

 private:
  mqtt::connect_options opts_;
  Listener listener_;
  std::unique_ptr<mqtt::async_client> cli_;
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
  if (o.automatic_reconnect) {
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
