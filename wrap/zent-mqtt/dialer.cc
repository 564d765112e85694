#include "wrap/zent-mqtt/dialer.h"

#include "wrap/zent-mqtt/log.h"

namespace zmqtt {

std::string NormalizeURL(std::string_view url, bool tls) {
  constexpr std::string_view kTCP = "tcp://";
  constexpr std::string_view kSSL = "ssl://";
  std::string_view wanted = tls ? kSSL : kTCP;
  std::string_view unwanted = tls ? kTCP : kSSL;
  if (url.starts_with(unwanted)) return std::string(wanted).append(url.substr(unwanted.size()));
  if (url.starts_with(wanted)) return std::string(url);
  return std::string(wanted).append(url);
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

std::pair<std::shared_ptr<ThingClient>, utils::Error> Dialer::DialContext(const utils::Context& ctx) {
  url_ = NormalizeURL(url_, config_ != nullptr);
  if (client_id_.empty()) client_id_ = utils::RandToken(8);

  ClientOptions opts;
  opts.server_uri = url_;
  opts.client_id = client_id_;
  opts.tls = config_;
  auto lib = factory_(opts);
  if (lib && logging_) EnableLibraryLog();
  auto client = std::make_shared<mqttClient>(topic_, qos_, timing_, lib ? *lib : nullptr);
  if (error_sub_) client->SubscribeToErrorUpdates(error_sub_);
  if (status_sub_) client->SubscribeToStatusUpdates(status_sub_);
  if (!lib) return {client, lib.error()};
  utils::Error err = client->WaitForConnection(ctx);
  return {client, err};
}

}  // namespace zmqtt
