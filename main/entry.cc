/*
 * Turns the command line, the environment and an optional configuration file into a checked agent
 * and MQTT configuration, then hands both to the `start` callback. Option names, defaults and
 * decoding are tied together only by string keys, so a key has to be spelt alike wherever it
 * appears. Errors in the arguments end with the usage text and status 2; later refusals are one
 * line on `err` and status 1. The MQTT settings are decoded as a whole before the TLS files and
 * the client id are looked at, because those steps compare several settings with one another.
 */
#include "main/entry.h"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/agentconfig/configurator.h"
#include "framework/logger/log.h"
#include "framework/utils/security.h"
#include "main/build_info.h"
#include "wrap/zent-mqtt/dialer.h"
#include "wrap/zent-mqtt/topics.h"

namespace entry {

namespace {

// Numbers and the session mode are registered as plain text, so the option parser does not judge
// them. A value such as `--request-window=abc` passes parsing and is refused later by DecodeMQTT,
// with status 1 instead of the usage text and status 2.
void MQTTArguments(agentconfig::OptionSet& options) {
  options.Text("broker", "url of the external MQTT broker");
  options.Text("root-topic", "root topic for MQTT messages (e.g. /mytopic)");
  options.Text("config-topic", "post topic for sending device configuration (e.g. config)");
  options.Text("write-topic", "post topic for sending write attempts (e.g. write)");
  options.Text("broker-ca", "path to the CA file of the broker");
  options.Text("client-cert", "path to the certificate file of the client");
  options.Text("client-key", "path to the private key file of the client");
  options.Text("client-id", "client id when registering to the broker");
  options.Text("broker-username", "user name for the MQTT broker");
  options.Text("broker-password", "password for the MQTT broker (better in the environment: GENERIC_BROKER_PASSWORD)");
  options.Bool("broker-debug", "enable MQTT client debug mode");
  options.Text("broker-session",
               "clean: the broker keeps nothing while the agent is away; persistent: it keeps the session and QoS 1 "
               "messages (stable client id, QoS 1 subscriptions)");
  options.Text("request-window", "synchronous gateway requests (registrations, property creations) in flight at most");
  options.Text("memory-budget", "bytes of device data waiting and of sends in flight at most; beyond it device data is refused");
  options.Text("max-message-size", "largest message sent to the gateway, in bytes");
  options.Text("max-new-properties", "new properties one device message may create");
  options.Text("metrics-address", "host:port of the health and metrics endpoint (e.g. 127.0.0.1:9464); none when empty");
  options.Text("store-dir", "folder where device messages are kept while the gateway cannot take them; none when empty");
  options.Text("store-max-bytes", "bytes of device messages kept in store-dir at most; the oldest go first");
  options.Text("store-max-age", "seconds after which a kept device message is dropped");
}

// Numeric defaults are stored as text for two reasons: the usage callback in RunMain shows string
// defaults only, and DecodeMQTT reads these keys back as text for Count.
void SetDefaults(agentconfig::Loader& settings) {
  settings.SetDefault("type", "mqtt.generic");
  settings.SetDefault("gateway", "127.0.0.1:9090");
  settings.SetDefault("broker", "127.0.0.1:1883");
  settings.SetDefault("root-topic", "/device");
  settings.SetDefault("write-topic", "write");
  settings.SetDefault("config-topic", "config");
  settings.SetDefault("broker-session", "clean");
  // Default-constructed structs supply the numbers, so a changed default in Limits or MQTTConfig
  // reaches the usage text without an edit here.
  const agent::Limits limits;
  settings.SetDefault("request-window", std::to_string(limits.requestWindow));
  settings.SetDefault("memory-budget", std::to_string(limits.memoryBudget));
  settings.SetDefault("max-message-size", std::to_string(limits.maxMessageSize));
  settings.SetDefault("max-new-properties", std::to_string(limits.maxNewProperties));
  const agent::MQTTConfig mqtt;
  settings.SetDefault("store-max-bytes", std::to_string(mqtt.StoreMaxBytes));
  settings.SetDefault("store-max-age", std::to_string(mqtt.StoreMaxAge));
}

// A whole number of at least 1; the text itself is not quoted back.
utils::Result<int64_t> Count(std::string_view key, std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Each test catches a different input: the error code an empty text, a leading letter or a
  // number beyond 64 bits; the end pointer trailing characters, so "12x" stops at the x and fails;
  // the last one zero and negative numbers.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return utils::Fail(utils::Errorf("cannot decode '{}': expected a whole number of at least 1", key));
  }
  return n;
}

// Keeps what follows the last slash, so "/usr/bin/agent" gives "agent"; a path without a slash is
// returned whole. A missing or null argv[0] gets a fixed name.
std::string ProgramName(int argc, const char* const* argv) {
  if (argc < 1 || !argv[0]) return "mqtt-agent";
  std::string p = argv[0];
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Decodes the MQTT keys over `cfg`, which holds the defaults.
utils::Error DecodeMQTT(const agentconfig::Loader& settings, agent::MQTTConfig& cfg) {
  // The root topic has a type of its own, so it is decoded through a string that starts from the
  // current value and is assigned back only once decoding has succeeded.
  std::string root = cfg.RootTopic.String();
  if (auto err = settings.Decode({{"broker", &cfg.BrokerURL},
                                  {"root-topic", &root},
                                  {"broker-ca", &cfg.ServerCA},
                                  {"client-cert", &cfg.ClientCert},
                                  {"client-key", &cfg.ClientKey},
                                  {"client-id", &cfg.ClientID},
                                  {"broker-username", &cfg.Username},
                                  {"broker-password", &cfg.Password},
                                  {"broker-debug", &cfg.Logging},
                                  {"metrics-address", &cfg.MetricsAddress},
                                  {"store-dir", &cfg.StoreDir}})) {
    return err;
  }
  cfg.RootTopic = root;
  std::string session;
  if (auto err = settings.Decode({{"broker-session", &session}})) return err;
  // Both "clean" and an empty value leave cfg.Session as it came in; any other word is an error,
  // so that a misspelt mode does not pass for clean.
  if (session == "persistent") {
    cfg.Session = zmqtt::BrokerSession::kPersistent;
  } else if (session != "clean" && !session.empty()) {
    return utils::Errorf("cannot decode 'broker-session': expected clean or persistent, not \"{}\"", session);
  }
  // Pairs a key with the field it fills, so that all the numeric settings go through the same
  // decoding and the same range check.
  struct Limit {
    const char* key;
    int64_t* field;
  };
  for (const auto& l : {Limit{"request-window", &cfg.Limits.requestWindow}, Limit{"memory-budget", &cfg.Limits.memoryBudget},
                        Limit{"max-message-size", &cfg.Limits.maxMessageSize},
                        Limit{"max-new-properties", &cfg.Limits.maxNewProperties},
                        Limit{"store-max-bytes", &cfg.StoreMaxBytes}, Limit{"store-max-age", &cfg.StoreMaxAge}}) {
    std::string text;
    if (auto err = settings.Decode({{l.key, &text}})) return err;
    // An empty value is not an error: the number already in cfg stays.
    if (text.empty()) continue;
    auto n = Count(l.key, text);
    // Fields handled earlier in the loop have been overwritten by now, so after an error cfg is
    // only partly updated and must not be used; RunMain stops at that point.
    if (!n) return n.error();
    *l.field = *n;
  }
  // The topics are changed in a fresh copy that replaces the pointer at the end. Writing through
  // cfg.PostTopics would also change them for whoever else shares that object.
  auto topics = cfg.PostTopics ? std::make_shared<agent::PostTopics>(*cfg.PostTopics)
                               : std::make_shared<agent::PostTopics>();
  if (auto err = settings.Decode({{"config-topic", &topics->Config}, {"write-topic", &topics->Write}})) return err;
  cfg.PostTopics = std::move(topics);
  return {};
}

// A client certificate and key are used only over TLS, which the CA file turns on, and only as a
// pair: refuse what would otherwise connect without them and without a word.
utils::Error CheckTLSKeys(std::string_view caKey, std::string_view certKey, std::string_view keyKey,
                          const std::string& ca, const std::string& cert, const std::string& key) {
  // The certificate is looked at before the key, so when both are set without a CA the message
  // names the certificate.
  for (auto [name, value] : {std::pair{certKey, &cert}, std::pair{keyKey, &key}}) {
    if (!value->empty() && ca.empty()) {
      return utils::Errorf("{} is set without {}: client certificates are used only over TLS, which {} turns on", name,
                           caKey, caKey);
    }
  }
  // Reached only if the CA is set or both values are empty. With a CA and a certificate but no
  // key, for example, this line reports the certificate as set without its key.
  if (!cert.empty() && key.empty()) return utils::Errorf("{} is set without {}", certKey, keyKey);
  if (!key.empty() && cert.empty()) return utils::Errorf("{} is set without {}", keyKey, certKey);
  return {};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    // The separator goes before an item, not after it, so "a" and "b" give "a, b" with nothing
    // trailing.
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

}  // namespace

int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const StartFunc& start) {
  // Prints the refusal and yields status 1, so that a failing step can report and leave in a
  // single return statement.
  auto stop = [&err](std::string_view msg) {
    err << logger::StartupFailureLine(msg) << std::flush;
    return 1;
  };

  // The defaults go in before parsing: the usage text shows them.
  agentconfig::Configurator configurator = agentconfig::NewConfigurator();
  agentconfig::Loader& settings = configurator.Settings();
  agentconfig::OptionSet options;
  agentconfig::BaseArguments(options);
  MQTTArguments(options);
  settings.SetEnvPrefix("generic");
  settings.AutomaticEnv();
  SetDefaults(settings);

  std::vector<std::string> args;
  // Starts at 1 to skip the program name. A null entry becomes an empty string, since building a
  // std::string from a null pointer is undefined.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // A request for help arrives here as an error too. It prints the usage without an error line,
  // while a real mistake prints its message first; both return 2.
  if (auto perr = options.Parse(args)) {
    auto usage = options.Usage(ProgramName(argc, argv), [&settings](std::string_view key) -> std::optional<std::string> {
      auto v = settings.DefaultOf(key);
      // The default may be missing or not a string, and get<std::string>() is valid only for a
      // string.
      if (!v || !v->is_string()) return std::nullopt;
      return v->get<std::string>();
    });
    if (!utils::Is(perr, agentconfig::ErrHelp())) err << perr.Message() << "\n";
    err << usage << std::flush;
    return 2;
  }

  // Options given on the command line outrank the environment, the file and the defaults.
  settings.BindOptions(options);

  // The banner comes before the configuration is read: a start that fails on it still shows
  // which build ran.
  out << fmt::format("Version : {}\nCommit  : {}\nBuilt   : {}\n", kVersion, kCommit, kBuildDate) << std::flush;
  // The banner above already is the version output, so this leaves before a broken configuration
  // file could turn it into a failure.
  if (settings.GetBool("version")) return 0;

  // Has to come before AgentConfig() and DecodeMQTT, which read the merged settings; a file loaded
  // after them would have no effect on their results.
  if (auto file = settings.GetString("config-file"); !file.empty()) {
    if (auto e = configurator.LoadConfigFile(file)) return stop(fmt::format("error loading config file: {}", e.Message()));
  }
  auto cfg = configurator.AgentConfig();
  if (!cfg) return stop(fmt::format("agent configuration error: {}", cfg.error().Message()));

  // Starts from the built-in defaults because DecodeMQTT leaves some fields alone when their
  // setting is empty. It is shared because `start` takes it over.
  auto mqtt = std::make_shared<agent::MQTTConfig>(agent::DefaultMQTTConfiguration());
  if (auto e = DecodeMQTT(settings, *mqtt)) return stop(fmt::format("error loading MQTT settings: {}", e.Message()));
  // Tested ahead of the list check so that an empty address gets a message of its own.
  if (mqtt->BrokerURL.empty()) return stop("you must provide a MQTT broker address");
  // What cannot work is refused here, rather than retried for ever.
  if (auto e = zmqtt::ValidateBrokerList(mqtt->BrokerURL)) return stop(e.Message());
  if (auto e = zmqtt::ValidateRootTopic(mqtt->RootTopic.String())) return stop(e.Message());
  if (auto e = CheckTLSKeys("broker-ca", "client-cert", "client-key", mqtt->ServerCA, mqtt->ClientCert,
                            mqtt->ClientKey)) {
    return stop(e.Message());
  }
  // The same rules for the gateway's files, with the gateway's option names passed in so that the
  // message points at the right settings.
  if (auto e = CheckTLSKeys("gateway-ca", "gateway-cert", "gateway-key", cfg->GatewayCA, cfg->GatewayCert,
                            cfg->GatewayKey)) {
    return stop(e.Message());
  }
  // A configured id is kept as it is. Otherwise a clean session gets a new random token at each
  // start, as the broker has nothing to find again under the old one.
  if (mqtt->ClientID.empty()) {
    // A persistent session is found again by its client id.
    mqtt->ClientID = mqtt->Session == zmqtt::BrokerSession::kPersistent ? zmqtt::StableClientID(cfg->Id)
                                                                         : utils::RandToken(8);
  }

  out << fmt::format("Broker URL : {}\nRoot topic : {}\n", mqtt->BrokerURL, mqtt->RootTopic.String()) << std::flush;
  // Empty when no file was used, in which case there are no file keys to check either.
  if (const auto& used = settings.ConfigFileUsed(); !used.empty()) {
    logger::Logger().Info("Configuration file loaded", {{"path", used}});
    // A misspelt key would otherwise leave its setting at the default without a word.
    if (auto unknown = settings.UnknownFileKeys(agentconfig::KeysWithoutOption()); !unknown.empty()) {
      logger::Logger().Warn("Unknown keys in the configuration file", {{"keys", Join(unknown)}, {"path", used}});
    }
  }
  // `start` gets a reference to the local cfg, valid only until it returns, but takes over the
  // MQTT configuration. Its result becomes the exit status.
  return start(*cfg, std::move(mqtt));
}

}  // namespace entry
