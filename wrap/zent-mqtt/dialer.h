#pragma once
// Builds the thing client and connects it:
//   auto [client, err] = NewMQTTDialer(url, root).ClientID(id).TLS(tls).OnError(f).OnStatus(g)
//                            .Logging(on).DialContext(ctx);

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/utils/context.h"
#include "framework/utils/security.h"
#include "wrap/zent-mqtt/api.h"
#include "wrap/zent-mqtt/client.h"
#include "wrap/zent-mqtt/library.h"

namespace zmqtt {

// "ssl://" with TLS, else "tcp://": the other of the two schemes, and "mqtt://" and "mqtts://"
// (the library's other names for them), are replaced, and a url with none of them gets the
// wanted one in front (other schemes are not recognised).
std::string NormalizeURL(std::string_view url, bool tls);

// Checks a broker address before any dial: [scheme://]host[:port], the scheme one of tcp://,
// ssl://, mqtt:// and mqtts://, the host a name, an IPv4 address or an IPv6 address in brackets,
// the port a number from 1 to 65535 (the library's default port when left out). The error says
// what is wrong, naming the key `broker`; an address holding a user name or password is not
// quoted back.
utils::Error ValidateBrokerURL(std::string_view url);

// The addresses of a `broker` setting, a comma-separated list, in order; empty entries are kept,
// and blanks too, so that validation refuses them.
std::vector<std::string> SplitBrokerList(std::string_view list);

// Checks a `broker` setting: each address of the list as ValidateBrokerURL does (its error quotes
// the address at fault), no empty entry, and not plain and TLS schemes together (one TLS setting,
// from broker-ca, serves every address).
utils::Error ValidateBrokerList(std::string_view list);

// What the broker keeps for the agent while it is away.
enum class BrokerSession {
  kClean,       // nothing: each connection starts a clean session, subscriptions at QoS 0
  kPersistent,  // the session: clean session off, subscriptions at QoS 1, so QoS 1 messages wait
};

// A client id that stays the same across restarts for one agent id: "mqttagent" and 14
// hexadecimal characters of its SHA-256, 23 characters of letters and digits, which every
// MQTT 3.1.1 broker takes.
std::string StableClientID(std::string_view agentId);

class Dialer {
 public:
  Dialer(std::string url, RootTopic topic);

  Dialer& ClientID(std::string id);
  Dialer& TLS(std::shared_ptr<const utils::TLSConfig> config);  // null: plain TCP
  // The broker login; an empty user name sends none (and then no password either).
  Dialer& Login(std::string username, std::string password);
  Dialer& OnError(ErrorCallback cb);
  Dialer& OnStatus(StatusCallback cb);
  // Routes the MQTT library's log to standard output (process-wide, from the first such dial on).
  Dialer& Logging(bool on);
  // An empty factory keeps the current one.
  Dialer& Factory(zmqtt::Factory factory);
  Dialer& Timings(Timing timing);
  // kPersistent: clean session off and the subscriptions at QoS 1. Default kClean.
  Dialer& Session(BrokerSession session);
  // Message callbacks registered before the first connection attempt: a persistent session
  // delivers what the broker kept right after the connection, before the subscriptions.
  Dialer& OnRegistrations(RegistrationCallback cb);
  Dialer& OnValueUpdates(ValueCallback cb);
  Dialer& OnConnectionUpdates(ValueCallback cb);

  // Normalises the url (each address of a comma-separated list: the library then connects to the
  // first that answers, on every connection) and fills in a random client id when none is set (both kept in the
  // dialer), makes the client, registers the error, status and message callbacks, then tries to connect
  // until connected with its subscriptions settled, or until `ctx` ends. The client comes back in
  // every case; the error is the last attempt's, ErrSubscribing, or ctx's error.
  std::pair<std::shared_ptr<ThingClient>, utils::Error> DialContext(const utils::Context& ctx);

  const std::string& URL() const { return url_; }
  const std::string& ClientID() const { return client_id_; }

 private:
  std::string url_;
  std::string client_id_;
  RootTopic topic_;
  std::shared_ptr<const utils::TLSConfig> config_;
  std::string username_;
  std::string password_;
  uint8_t qos_ = 0;
  bool clean_session_ = true;
  bool logging_ = false;
  ErrorCallback error_sub_;
  StatusCallback status_sub_;
  RegistrationCallback registration_sub_;
  ValueCallback value_sub_;
  ValueCallback connection_sub_;
  zmqtt::Factory factory_;
  Timing timing_;
};

Dialer NewMQTTDialer(std::string url, RootTopic topic);

}  // namespace zmqtt
