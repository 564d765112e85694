/*
 * Checks and normalises broker addresses, and collects connection settings in a Dialer that turns
 * them into a thing client. The setters only store their values, so their order does not matter;
 * DialContext reads them all, has the factory make the library client, registers the callbacks and
 * waits for the connection. DialContext rewrites schemes but checks nothing, so ValidateBrokerList
 * belongs before it.
 */
#include "wrap/zent-mqtt/dialer.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "wrap/zent-mqtt/log.h"

namespace zmqtt {

namespace {

// Shared by NormalizeURL and ValidateBrokerURL. ValidateBrokerList names the TLS schemes itself,
// so a TLS scheme added here has to be added there too.
constexpr std::string_view kSchemes[] = {"tcp://", "ssl://", "mqtt://", "mqtts://"};

// Plain ASCII ranges, so the locale has no say. Blanks and '/' are left out, which is how
// "host/path" and " host" get refused.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::string NormalizeURL(std::string_view url, bool tls) {
  std::string_view wanted = tls ? "ssl://" : "tcp://";
  for (std::string_view scheme : kSchemes) {
    if (url.starts_with(scheme)) return std::string(wanted).append(url.substr(scheme.size()));
  }
  return std::string(wanted).append(url);
}

utils::Error ValidateBrokerURL(std::string_view url) {
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep + 3);
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
      return utils::Errorf("invalid broker \"{}\": the scheme {} is not supported (tcp://, ssl://, mqtt:// or mqtts://)",
                           url, scheme);
    }
    rest = url.substr(sep + 3);
  }
  // Credentials in the address would be printed and logged with it.
  if (rest.find('@') != std::string_view::npos) {
    return utils::Error::New(
        "invalid broker: a user name or password in the address is not supported (use broker-username and "
        "broker-password)");
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    // A close of 1 means "[]", brackets with no address inside.
    if (close == std::string_view::npos || close == 1) {
      return utils::Errorf("invalid broker \"{}\": an IPv6 address goes between [ and ]", url);
    }
    // The brackets stay on the host, so that the character check below can tell an IPv6 address
    // and skip it.
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return utils::Errorf("invalid broker \"{}\": expected host:port", url);
      port = after.substr(1);
      if (port.empty()) return utils::Errorf("invalid broker \"{}\": the port is missing after the colon", url);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return utils::Errorf("invalid broker \"{}\": the port is missing after the colon", url);
    if (host.find(':') != std::string_view::npos) {
      return utils::Errorf("invalid broker \"{}\": an IPv6 address goes between [ and ]", url);
    }
  }
  if (host.empty()) return utils::Errorf("invalid broker \"{}\": the host is missing", url);
  if (!host.starts_with('[') && !std::all_of(host.begin(), host.end(), IsHostChar)) {
    return utils::Errorf("invalid broker \"{}\": the host holds characters no host name has", url);
  }
  // Empty here only when no port was given: a colon with nothing after it has already been
  // refused.
  if (!port.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The end check refuses trailing text such as "1883x", and ec refuses an empty parse or a
    // number too large for int.
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return utils::Errorf("invalid broker \"{}\": the port must be a number from 1 to 65535", url);
    }
  }
  return {};
}

// Returns at least one entry: "" gives one empty string, "a,,b" gives "a", "" and "b". DialContext
// relies on this when it takes the first server.
std::vector<std::string> SplitBrokerList(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

utils::Error ValidateBrokerList(std::string_view list) {
  std::string plain, tls;  // the first scheme of each kind given
  for (const auto& entry : SplitBrokerList(list)) {
    // Comes before ValidateBrokerURL, which would report a missing host and quote an empty
    // address; this error quotes the whole list.
    if (entry.empty()) return utils::Errorf("invalid broker \"{}\": an address of the list is empty", list);
    if (auto e = ValidateBrokerURL(entry)) return e;
    auto sep = entry.find("://");
    // An address without a scheme fits either kind, since NormalizeURL gives it the wanted one.
    if (sep == std::string::npos) continue;
    std::string scheme = entry.substr(0, sep + 3);
    std::string& kind = scheme == "ssl://" || scheme == "mqtts://" ? tls : plain;
    if (kind.empty()) kind = scheme;
  }
  if (!plain.empty() && !tls.empty()) {
    return utils::Errorf(
        "invalid broker \"{}\": the addresses mix {} and {}; one scheme serves them all (TLS when broker-ca is set)",
        list, plain, tls);
  }
  return {};
}

std::string StableClientID(std::string_view agentId) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(agentId.data(), agentId.size(), digest, &size, EVP_sha256(), nullptr);
  std::string id = "mqttagent";
  // Padding each byte to two digits fixes the length at 9 + 2 * 7 = 23; the bound on size keeps
  // the loop to bytes the digest wrote.
  for (unsigned int i = 0; i < 7 && i < size; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

Dialer::Dialer(std::string url, RootTopic topic)
    : url_(std::move(url)), topic_(std::move(topic)), factory_(NewPahoClient) {}

Dialer NewMQTTDialer(std::string url, RootTopic topic) { return Dialer(std::move(url), std::move(topic)); }

Dialer& Dialer::ClientID(std::string id) {
  client_id_ = std::move(id);
  return *this;
}

Dialer& Dialer::TLS(std::shared_ptr<const utils::TLSConfig> config) {
  config_ = std::move(config);
  return *this;
}

Dialer& Dialer::Login(std::string username, std::string password) {
  username_ = std::move(username);
  password_ = std::move(password);
  return *this;
}

// Holds one callback, as the other callback setters do: a second call before the dial replaces the
// first.
Dialer& Dialer::OnError(ErrorCallback cb) {
  error_sub_ = std::move(cb);
  return *this;
}

Dialer& Dialer::OnStatus(StatusCallback cb) {
  status_sub_ = std::move(cb);
  return *this;
}

Dialer& Dialer::Logging(bool on) {
  logging_ = on;
  return *this;
}

Dialer& Dialer::Factory(zmqtt::Factory factory) {
  if (factory) factory_ = std::move(factory);
  return *this;
}

Dialer& Dialer::Timings(Timing timing) {
  timing_ = timing;
  return *this;
}

// A broker finds a session by client id, so a persistent one outlives a restart only with an id
// that does too, such as StableClientID's; DialContext's random one does not.
Dialer& Dialer::Session(BrokerSession session) {
  clean_session_ = session == BrokerSession::kClean;
  qos_ = clean_session_ ? 0 : 1;
  return *this;
}

Dialer& Dialer::OnRegistrations(RegistrationCallback cb) {
  registration_sub_ = std::move(cb);
  return *this;
}

Dialer& Dialer::OnValueUpdates(ValueCallback cb) {
  value_sub_ = std::move(cb);
  return *this;
}

Dialer& Dialer::OnConnectionUpdates(ValueCallback cb) {
  connection_sub_ = std::move(cb);
  return *this;
}

std::pair<std::shared_ptr<ThingClient>, utils::Error> Dialer::DialContext(const utils::Context& ctx) {
  std::vector<std::string> servers;
  for (const auto& entry : SplitBrokerList(url_)) servers.push_back(NormalizeURL(entry, config_ != nullptr));
  // Rebuilt from the normalised entries, which come out unchanged if the dialer dials again with
  // the same TLS setting.
  url_.clear();
  for (const auto& s : servers) url_.append(url_.empty() ? "" : ",").append(s);
  if (client_id_.empty()) client_id_ = utils::RandToken(8);

  ClientOptions opts;
  // Copied before the list is moved from on the next line. A single address leaves server_uris
  // empty, and Paho's own reconnection then stays in use.
  opts.server_uri = servers.front();
  if (servers.size() > 1) opts.server_uris = std::move(servers);
  opts.client_id = client_id_;
  opts.clean_session = clean_session_;
  opts.tls = config_;
  opts.username = username_;
  opts.password = password_;
  auto lib = factory_(opts);
  if (lib && logging_) EnableLibraryLog();
  // Made even when the factory failed, with a null library client, so that the caller gets a
  // client with its callbacks registered along with the error.
  auto client = std::make_shared<mqttClient>(topic_, qos_, timing_, lib ? *lib : nullptr);
  if (error_sub_) client->SubscribeToErrorUpdates(error_sub_);
  if (status_sub_) client->SubscribeToStatusUpdates(status_sub_);
  if (registration_sub_) client->SubscribeToRegistrations(registration_sub_);
  if (value_sub_) client->SubscribeToValueUpdates(value_sub_);
  if (connection_sub_) client->SubscribeToConnectionUpdates(connection_sub_);
  // Without a library client there is nothing to wait for, so the factory's error goes back before
  // any connection attempt.
  if (!lib) return {client, lib.error()};
  utils::Error err = client->WaitForConnection(ctx);
  return {client, err};
}

}  // namespace zmqtt
