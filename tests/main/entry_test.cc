/*
 * Runs the program's entry function inside the test process, with a callback standing where the
 * agent would start, and checks the settings that reach the callback, the exit status and the text
 * on each stream. RunEntry collects all of this in an Outcome, whose `cfg` and `mqtt` are filled
 * only when the callback ran. Settings come from options, GENERIC_ environment variables and files
 * in a temporary folder. The environment and the logger's sink belong to the whole process, so
 * every test that calls RunEntry first creates a support::GenericEnv, and the one that captures
 * log lines puts the sink back at its end.
 */
#include "main/entry.h"

#include <sstream>

#include <gtest/gtest.h>

#include "framework/logger/log.h"
#include "main/build_info.h"
#include "tests/support/env/test_env.h"
#include "wrap/zent-mqtt/dialer.h"

namespace entry {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
  // Set by the callback alone: false means that the run ended before the agent's start, be it
  // through a refusal, the version or the help text.
  bool started = false;
  agentconfig::Config cfg;
  // Null unless the callback ran, so tests assert on it or on `started` before they look inside.
  std::shared_ptr<agent::MQTTConfig> mqtt;
};

// `start_status` is what the callback returns in place of a real agent, and thus what a successful
// start should hand back as `code`.
Outcome RunEntry(std::vector<std::string> args, int start_status = 0) {
  std::vector<const char*> argv{"/usr/bin/mqtt-agent"};
  // The pointers refer to the strings in `args`, which is this function's own copy and lives until
  // it returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Outcome o;
  o.code = RunMain(static_cast<int>(argv.size()), argv.data(), out, err,
                   [&o, start_status](const agentconfig::Config& cfg, std::shared_ptr<agent::MQTTConfig> mqtt) {
                     o.started = true;
                     // Copied because the callback receives only a reference, while the tests read
                     // the settings after RunMain has returned.
                     o.cfg = cfg;
                     o.mqtt = std::move(mqtt);
                     return start_status;
                   });
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string Banner() { return std::string("Version : ") + kVersion + "\nCommit  : " + kCommit + "\nBuilt   : " + kBuildDate + "\n"; }

// The banner removed from `out`, or "<no banner>".
std::string AfterBanner(const std::string& out) {
  // The marker keeps two results apart: an empty string means that the banner was printed with
  // nothing after it, so a test expecting "" cannot pass on output that lacks the banner.
  if (!out.starts_with(Banner())) return "<no banner>";
  return out.substr(Banner().size());
}

// Accepts exactly 16 lower-case hexadecimal digits, the form of a random id. The 23-character id
// derived from an agent id and a configured one such as "mine" both fail on the length alone.
bool IsClientId(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Entry, BuildIdentification) {
  EXPECT_TRUE(std::string_view(kVersion).starts_with("v")) << kVersion;
  EXPECT_NE(std::string_view(kCommit), "");
  EXPECT_TRUE(support::MatchesShape(kBuildDate, "##.##.#### ##:##:##")) << kBuildDate;
}

TEST(Entry, HandsDefaultsToTheAgentStartup) {
  support::GenericEnv env;
  // 7 is a status no other test here expects, so getting it back shows that the callback's result
  // is passed on and not replaced by a fixed success value.
  auto o = RunEntry({"--id", "agent-1", "--token", "tok"}, /*start_status=*/7);
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(AfterBanner(o.out), "Broker URL : 127.0.0.1:1883\nRoot topic : /device\n");
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(o.started);
  EXPECT_EQ(o.cfg.Id, "agent-1");
  EXPECT_EQ(o.cfg.Token, "tok");
  EXPECT_EQ(o.cfg.Type, "mqtt.generic");
  EXPECT_EQ(o.cfg.Gateway, "127.0.0.1:9090");
  EXPECT_FALSE(o.cfg.Debug);
  ASSERT_TRUE(o.mqtt);
  EXPECT_EQ(o.mqtt->BrokerURL, "127.0.0.1:1883");
  EXPECT_EQ(o.mqtt->RootTopic.String(), "/device");
  // PostTopics is a pointer of its own and needs its own check before it is followed.
  ASSERT_TRUE(o.mqtt->PostTopics);
  EXPECT_EQ(o.mqtt->PostTopics->Config, "config");
  EXPECT_EQ(o.mqtt->PostTopics->Write, "write");
  EXPECT_EQ(o.mqtt->ServerCA, "");
  EXPECT_FALSE(o.mqtt->Logging);
  EXPECT_TRUE(IsClientId(o.mqtt->ClientID)) << o.mqtt->ClientID;
  EXPECT_EQ(o.mqtt->Limits.requestWindow, 256);
  // The shifts count in units of 1048576: 64 << 20 is 67108864 and 4 << 20 is 4194304.
  EXPECT_EQ(o.mqtt->Limits.memoryBudget, 64 << 20);
  EXPECT_EQ(o.mqtt->Limits.maxMessageSize, 4 << 20);
  EXPECT_EQ(o.mqtt->Limits.maxNewProperties, 1000);

  // A second run with the same arguments must draw another id; two random ids of 16 hexadecimal
  // digits practically never coincide.
  auto again = RunEntry({"--id", "agent-1", "--token", "tok"});
  ASSERT_TRUE(again.mqtt);
  EXPECT_TRUE(IsClientId(again.mqtt->ClientID));
  EXPECT_NE(again.mqtt->ClientID, o.mqtt->ClientID);
}

// A persistent session is found again by its client id: without client-id the id comes from the
// agent id, the same at every start, one of its own for each agent.
TEST(Entry, BrokerSessionAndItsClientId) {
  support::GenericEnv env;
  support::TempDir dir;
  // The file carries the same agent id as the options in the table, so the one `stable` value
  // serves for the file case as well.
  dir.Write("agent.yaml", "id: agent-1\ntoken: t\nbroker-session: persistent\n");
  const std::string stable = zmqtt::StableClientID("agent-1");
  EXPECT_EQ(stable.size(), 23u);
  EXPECT_TRUE(stable.starts_with("mqttagent")) << stable;
  // The search starts at index 9, just past "mqttagent", whose letters are mostly not hexadecimal
  // digits. The remaining 14 characters make up the length of 23.
  EXPECT_EQ(stable.find_first_not_of("0123456789abcdef", 9), std::string::npos) << stable;
  EXPECT_NE(zmqtt::StableClientID("agent-2"), stable);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    zmqtt::BrokerSession session;
    std::string clientId;  // "random": 16 random hexadecimal characters
  };
  // The table covers each source of the setting, then two precedence rules. An option of "clean"
  // overrides "persistent" in the file and brings back a random id, and an explicit client-id is
  // kept even for a persistent session.
  const Case cases[] = {
      {"default", {"--id", "agent-1", "--token", "t"}, {}, zmqtt::BrokerSession::kClean, "random"},
      {"clean", {"--id", "agent-1", "--token", "t", "--broker-session", "clean"}, {}, zmqtt::BrokerSession::kClean,
       "random"},
      {"option", {"--id", "agent-1", "--token", "t", "--broker-session=persistent"}, {},
       zmqtt::BrokerSession::kPersistent, stable},
      {"environment", {"--id", "agent-1", "--token", "t"}, {{"GENERIC_BROKER_SESSION", "persistent"}},
       zmqtt::BrokerSession::kPersistent, stable},
      {"file", {"--config-file", dir.path() + "/agent.yaml"}, {}, zmqtt::BrokerSession::kPersistent, stable},
      {"option over file", {"--config-file", dir.path() + "/agent.yaml", "--broker-session", "clean"}, {},
       zmqtt::BrokerSession::kClean, "random"},
      {"client-id kept", {"--id", "agent-1", "--token", "t", "--broker-session", "persistent", "--client-id", "mine"},
       {}, zmqtt::BrokerSession::kPersistent, "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a GenericEnv of its own, because "persistent" set for the environment case
    // must not carry over to the cases after it.
    support::GenericEnv scoped;
    for (const auto& [k, v] : c.env) scoped.Set(k, v);
    auto o = RunEntry(c.args);
    // The assertion comes first because `mqtt` is followed right below and would be null after a
    // refused start.
    ASSERT_TRUE(o.started) << o.err;
    EXPECT_EQ(o.mqtt->Session, c.session);
    if (c.clientId == "random") {
      EXPECT_TRUE(IsClientId(o.mqtt->ClientID)) << o.mqtt->ClientID;
    } else {
      EXPECT_EQ(o.mqtt->ClientID, c.clientId);
    }
  }
}

// An option wins over the environment, and the environment over the file. Each value names its
// origin, as in "env-token" or "file-id", so a wrong winner shows at once in the failure message.
TEST(Entry, SettingsFromOptionsEnvironmentAndFile) {
  support::GenericEnv env;
  support::TempDir dir;
  std::string file = dir.Write("agent.toml",
                               "id = \"file-id\"\ntoken = \"file-token\"\nbroker = \"file-broker:1883\"\n"
                               "client-id = \"file-client\"\ncontroller-id = \"file-ctl\"\n"
                               "controller-secret = \"file-secret\"\nwrite-topic = \"file-write\"\n"
                               "max-new-properties = 50\n");
  // The token is also in the file, so "env-token" in the result proves the precedence and not just
  // that the variable was read.
  env.Set("GENERIC_TOKEN", "env-token");
  env.Set("GENERIC_ROOT-TOPIC", "/env/root");
  env.Set("GENERIC_BROKER-DEBUG", "true");
  env.Set("GENERIC_CONTROLLER-SECRET", "env-secret");
  // An empty variable counts as not set: the controller id and the broker below keep their values
  // from the file. An empty option is different, since `--broker=` does replace the value and is
  // then refused.
  env.Set("GENERIC_CONTROLLER-ID", "");
  env.Set("GENERIC_BROKER", "");
  env.Set("GENERIC_MEMORY-BUDGET", "1048576");
  // The spellings systemd's EnvironmentFile= takes; the hyphenated one wins when both are set.
  env.Set("GENERIC_ROOT_TOPIC", "/env/underscore");
  // The file sets write-topic too, so the underscore spelling has to beat the file just as the
  // hyphenated one does.
  env.Set("GENERIC_WRITE_TOPIC", "env-write");
  env.Set("GENERIC_BROKER_USERNAME", "env-user");
  env.Set("GENERIC_BROKER_PASSWORD", "env-password");
  env.Set("GENERIC_MAX_MESSAGE_SIZE", "2097152");
  // The option names agent.json although the folder holds agent.toml. The run still succeeds with
  // the file's values, because the file is looked up by its name without the extension.
  auto o = RunEntry({"--config-file", dir.path() + "/agent.json", "--broker-ca=/ca.pem", "--client-cert", "/c.pem",
                "--client-key", "/k.pem", "--config-topic=cfg", "--debug", "--gateway", "gw:1", "--request-window",
                "512"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The two printed lines show the values after merging: the broker from the file, the root topic
  // from the environment.
  EXPECT_EQ(AfterBanner(o.out), "Broker URL : file-broker:1883\nRoot topic : /env/root\n");
  EXPECT_EQ(o.cfg.Id, "file-id");
  EXPECT_EQ(o.cfg.Token, "env-token");
  EXPECT_EQ(o.cfg.Gateway, "gw:1");
  EXPECT_TRUE(o.cfg.Debug);
  EXPECT_EQ(o.cfg.ControllerId, "file-ctl");
  EXPECT_EQ(o.cfg.ControllerSecret, "env-secret");
  ASSERT_TRUE(o.mqtt);
  EXPECT_EQ(o.mqtt->RootTopic.String(), "/env/root");
  EXPECT_EQ(o.mqtt->ServerCA, "/ca.pem");
  EXPECT_EQ(o.mqtt->ClientCert, "/c.pem");
  EXPECT_EQ(o.mqtt->ClientKey, "/k.pem");
  // A client-id from the file is used as it stands, with no persistent session asked for.
  EXPECT_EQ(o.mqtt->ClientID, "file-client");
  // Logging follows broker-debug, set here through the environment, while `cfg.Debug` above
  // follows the --debug option; they are two separate switches.
  EXPECT_TRUE(o.mqtt->Logging);
  EXPECT_EQ(o.mqtt->PostTopics->Config, "cfg");
  EXPECT_EQ(o.mqtt->PostTopics->Write, "env-write");
  EXPECT_EQ(o.mqtt->Username, "env-user");
  EXPECT_EQ(o.mqtt->Password, "env-password");
  // The four limits reach the agent by four routes: an option, a hyphenated variable (1048576 is 1
  // << 20), an underscore variable (2097152 is 2 << 20) and the file.
  EXPECT_EQ(o.mqtt->Limits.requestWindow, 512);
  EXPECT_EQ(o.mqtt->Limits.memoryBudget, 1 << 20);
  EXPECT_EQ(o.mqtt->Limits.maxMessageSize, 2 << 20);
  EXPECT_EQ(o.mqtt->Limits.maxNewProperties, 50);
}

TEST(Entry, BrokerLoginAndGatewayTLSKeys) {
  support::GenericEnv env;
  support::TempDir dir;
  std::string file = dir.Write("agent.yaml", "id: a\ntoken: t\nbroker-username: file-user\ngateway-ca: /gw-ca.pem\n");
  env.Set("GENERIC_BROKER_PASSWORD", "env-password");
  // The gateway's CA comes from the file, its certificate and key from options. The start succeeds
  // only if the rule that a certificate needs a CA and a key is applied to the merged settings,
  // not to each source by itself.
  auto o = RunEntry({"--config-file", file, "--gateway-cert", "/gw.crt", "--gateway-key", "/gw.key"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(o.mqtt);
  EXPECT_EQ(o.mqtt->Username, "file-user");
  EXPECT_EQ(o.mqtt->Password, "env-password");
  EXPECT_EQ(o.cfg.GatewayCA, "/gw-ca.pem");
  EXPECT_EQ(o.cfg.GatewayCert, "/gw.crt");
  EXPECT_EQ(o.cfg.GatewayKey, "/gw.key");
  // The password is in effect at this point but must not show up in what start-up prints.
  EXPECT_EQ(o.out.find("env-password"), std::string::npos) << o.out;
}

// The file read is named, and keys no setting has are listed in one warning: a misspelt key
// would otherwise leave its setting at the default without a word.
TEST(Entry, NamesTheFileReadAndWarnsOfUnknownKeys) {
  support::GenericEnv env;
  support::TempDir dir;
  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so it must not outlive this function; the last statement
  // of the test replaces it.
  logger::Logger().SetSink([&lines](std::string_view line) { lines.emplace_back(line); });
  struct Case {
    std::string content;
    std::vector<std::string> want;  // the lines without their time stamp
  };
  const std::string path = dir.path() + "/agent.yaml";
  // In the first file "Brokr" is reported in lower case, and root_topic is unknown because the
  // underscore spelling holds for environment variables, not for file keys. The valid keys next to
  // them are not listed. The second file shows that a known key with an empty value raises no
  // warning.
  const Case cases[] = {
      {"id: a\ntoken: t\nBrokr: b:1\nroot_topic: /x\ncontroller-secret: s\ntype: mqtt.generic\nclient-id: c\n",
       {"info\tConfiguration file loaded\t{\"path\": \"" + path + "\"}\n",
        "warn\tUnknown keys in the configuration file\t{\"keys\": \"brokr, root_topic\", \"path\": \"" + path +
            "\"}\n"}},
      {"id: a\ntoken: t\ncontroller-id: c\nbroker-password: p\ngateway-key: \"\"\n",
       {"info\tConfiguration file loaded\t{\"path\": \"" + path + "\"}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    lines.clear();
    dir.Write("agent.yaml", c.content);
    // The file on disk is agent.yaml, and the expected lines name that path: the log tells which
    // file was read, not which one was asked for.
    auto o = RunEntry({"--config-file", dir.path() + "/agent.conf"});
    ASSERT_EQ(o.code, 0) << o.err;
    std::vector<std::string> got;
    // Only the length of this pattern matters: it cuts the first 24 characters, the stamp with its
    // tab, so the comparison does not depend on the time of the run.
    for (const auto& l : lines) got.push_back(l.substr(std::string_view("dd.mm.yyyy hh:mm:ss.mmm\t").size()));
    EXPECT_EQ(got, c.want);
  }
  // Without a file nothing is said.
  lines.clear();
  ASSERT_EQ(RunEntry({"--id", "a", "--token", "t"}).code, 0);
  EXPECT_TRUE(lines.empty());
  logger::Logger().SetSink({});
}

TEST(Entry, StartupFailuresStopWithOneLine) {
  support::GenericEnv env;
  support::TempDir dir;
  // This file has neither id nor token, yet the error expected for it is about the type, so the
  // type has to be checked before the missing id.
  dir.Write("wrong.json", R"({"type": "other"})");
  dir.Write("topics.json", R"({"id": "a", "token": "t", "write-topic": ["w"]})");
  // The list is never closed, which makes the YAML parser fail. The expected text stops at "yaml:
  // " because the parser words the rest.
  dir.Write("broken.yaml", "id: [\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The start of the message, not all of it, so that a case may leave out a tail it does not
    // control.
    std::string want;
  };
  // Some cases differ only in a detail that matters. An empty GENERIC_TOKEN is reported as a
  // missing token, and "Persistent" with a capital is refused. In a broker list a bad port names
  // just its own address, here "b:65536", whereas mixed schemes name the whole list, since no
  // single address is at fault.
  const Case cases[] = {
      {{}, {}, "agent configuration error: missing agent id"},
      {{"--id", "a"}, {}, "agent configuration error: missing agent token"},
      {{"--id", "a"}, {{"GENERIC_TOKEN", ""}}, "agent configuration error: missing agent token"},
      {{"--id", "a", "--token", "t", "--gateway="}, {}, "agent configuration error: missing gateway address"},
      {{"--id", "a", "--token", "t", "--broker="}, {}, "you must provide a MQTT broker address"},
      {{"--id", "a", "--token", "t", "--root-topic", "/a b"}, {}, "invalid root-topic"},
      {{"--id", "a", "--token", "t", "--root-topic="}, {}, "invalid root-topic"},
      {{"--config-file", dir.path() + "/missing.json"},
       {},
       "error loading config file: Config File \"missing\" Not Found in [\"" + dir.path() + "\"]"},
      {{"--config-file", dir.path() + "/wrong.json"},
       {},
       "error loading config file: other is the wrong agent type. The agent type must be: mqtt.generic"},
      {{"--config-file", dir.path() + "/broken.yaml"}, {}, "error loading config file: " + dir.path() + "/broken.yaml: yaml: "},
      {{"--config-file", dir.path() + "/topics.json"},
       {},
       "error loading MQTT settings: cannot decode 'write-topic': expected text, got a list"},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_BROKER-DEBUG", "maybe"}},
       "error loading MQTT settings: cannot decode 'broker-debug': \"maybe\" is not a boolean"},
      {{"--id", "a", "--token", "t", "--request-window", "0"},
       {},
       "error loading MQTT settings: cannot decode 'request-window': expected a whole number of at least 1"},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_MAX-MESSAGE-SIZE", "4MB"}},
       "error loading MQTT settings: cannot decode 'max-message-size': expected a whole number of at least 1"},
      {{"--id", "a", "--token", "t", "--broker-session", "durable"},
       {},
       "error loading MQTT settings: cannot decode 'broker-session': expected clean or persistent, not \"durable\""},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_BROKER_SESSION", "Persistent"}},
       "error loading MQTT settings: cannot decode 'broker-session': expected clean or persistent, not \"Persistent\""},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_DEBUG", "maybe"}},
       "agent configuration error: cannot decode 'debug': \"maybe\" is not a boolean"},
      // What cannot work is refused at start, naming the key.
      {{"--id", "a", "--token", "t", "--broker", "127.0.0.1:abc"},
       {},
       "invalid broker \"127.0.0.1:abc\": the port must be a number from 1 to 65535"},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_BROKER", "mqttx://b:1"}},
       "invalid broker \"mqttx://b:1\": the scheme mqttx:// is not supported (tcp://, ssl://, mqtt:// or mqtts://)"},
      // Every address of a list is checked.
      {{"--id", "a", "--token", "t", "--broker", "127.0.0.1:1883,b:65536"},
       {},
       "invalid broker \"b:65536\": the port must be a number from 1 to 65535"},
      {{"--id", "a", "--token", "t", "--broker", "tcp://a:1883,ssl://b:8883"},
       {},
       "invalid broker \"tcp://a:1883,ssl://b:8883\": the addresses mix tcp:// and ssl://; one scheme serves them all "
       "(TLS when broker-ca is set)"},
      {{"--id", "a", "--token", "t", "--root-topic", "dev#"},
       {},
       "invalid root-topic \"dev#\": a wildcard (+ or #) cannot be part of it"},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_ROOT_TOPIC", "plant/+"}},
       "invalid root-topic \"plant/+\": a wildcard (+ or #) cannot be part of it"},
      {{"--id", "a", "--token", "t", "--client-cert", "/c.pem", "--client-key", "/k.pem"},
       {},
       "client-cert is set without broker-ca: client certificates are used only over TLS, which broker-ca turns on"},
      {{"--id", "a", "--token", "t", "--client-key", "/k.pem"},
       {},
       "client-key is set without broker-ca: client certificates are used only over TLS, which broker-ca turns on"},
      {{"--id", "a", "--token", "t", "--broker-ca", "/ca.pem", "--client-cert", "/c.pem"},
       {},
       "client-cert is set without client-key"},
      {{"--id", "a", "--token", "t", "--broker-ca", "/ca.pem", "--client-key", "/k.pem"},
       {},
       "client-key is set without client-cert"},
      {{"--id", "a", "--token", "t"},
       {{"GENERIC_GATEWAY_CERT", "/c.pem"}, {"GENERIC_GATEWAY_KEY", "/k.pem"}},
       "gateway-cert is set without gateway-ca: client certificates are used only over TLS, which gateway-ca turns on"},
      {{"--id", "a", "--token", "t", "--gateway-ca", "/ca.pem", "--gateway-cert", "/c.pem"},
       {},
       "gateway-cert is set without gateway-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    support::GenericEnv scoped;
    for (const auto& [k, v] : c.env) scoped.Set(k, v);
    auto o = RunEntry(c.args);
    // Status 1 covers every refused configuration in the table, whether the value came from an
    // option, a variable or a file.
    EXPECT_EQ(o.code, 1);
    EXPECT_FALSE(o.started);
    // Nothing follows the banner, so each of these refusals comes before the broker URL and the
    // root topic are printed.
    EXPECT_EQ(AfterBanner(o.out), "");
    const std::string rest = support::StampedMessage(o.err);
    EXPECT_TRUE(rest.starts_with(c.want)) << rest;
    // The first newline must also be the last character, which means exactly one line. A text
    // without a newline fails because npos is not its last index. For an empty text both sides
    // would be npos, but the prefix check above already fails on that.
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
  }
}

TEST(Entry, VersionHelpAndCommandLineErrors) {
  support::GenericEnv env;
  support::TempDir dir;
  // --version ends before any file is read or any setting is checked.
  auto v = RunEntry({"--version", "--config-file", dir.path() + "/missing.json", "--broker="});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(AfterBanner(v.out), "");
  EXPECT_EQ(v.err, "");
  EXPECT_FALSE(v.started);

  auto bad = RunEntry({"--id", "a", "--nope"});
  EXPECT_EQ(bad.code, 2);
  // A command-line error leaves standard output empty, without even the banner; the message and
  // the option list go to standard error.
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("The following argument was not expected: --nope\nUsage of mqtt-agent:\n")) << bad.err;
  // The next checks sample the option list: the type shown after a name, and the default shown at
  // the end of a description.
  EXPECT_NE(bad.err.find("--broker string"), std::string::npos);
  EXPECT_NE(bad.err.find("url of the external MQTT broker (default \"127.0.0.1:1883\")"), std::string::npos);
  EXPECT_NE(bad.err.find("--broker-session string"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("QoS 1 subscriptions) (default \"clean\")"), std::string::npos) << bad.err;

  // On the command line a value that is not a boolean is a usage error with status 2 and the
  // option list. The same kind of mistake in GENERIC_DEBUG ends with status 1 and a single line,
  // as the table of start-up failures shows.
  auto refused = RunEntry({"--id", "a", "--debug=yes"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("invalid argument \"yes\" for \"--debug\" flag: expected 1, t, T, TRUE, true, "
                                      "True, 0, f, F, FALSE, false or False\nUsage of mqtt-agent:\n"))
      << refused.err;
  EXPECT_FALSE(refused.started);

  for (const char* h : {"-h", "--help"}) {
    auto help = RunEntry({h});
    // Asking for help gives the same status and stream as a command-line error, but the text opens
    // directly with the usage heading, with no error line before it.
    EXPECT_EQ(help.code, 2);
    EXPECT_EQ(help.out, "");
    EXPECT_TRUE(help.err.starts_with("Usage of mqtt-agent:\n")) << help.err;
  }
}

}  // namespace
}  // namespace entry
