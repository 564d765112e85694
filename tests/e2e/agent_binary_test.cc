// The mqtt-agent program itself against the scripted gateway (in this process) and a real
// broker: a device registers through it, and it ends with status 0 on SIGTERM and when the
// gateway refuses it.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env/test_env.h"
#include "tests/support/process/agent_process.h"
#include "tests/support/process/peers.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Standard error with standard output, as a console shows them (and as the journal gets them).
class AgentProcess : public support::AgentProcess {
 public:
  // Standard error is merged into Output(), so the searches below find log lines and start-up
  // failures in one text; only the environment and the journal switch vary between tests.
  explicit AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        bool journal = false)
      : support::AgentProcess(std::move(args),
                                {.env = std::move(env), .ownGroup = false, .mergeErrors = true, .journal = journal}) {}
};

// A file that cannot be opened gives an empty string rather than an error, so callers simply see
// no lines.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads an environment file as systemd's EnvironmentFile= does, for what these files use: blank
// lines and lines starting with # or ; are skipped; KEY=VALUE, blanks around both trimmed; a value
// in double quotes (with \" and \\ escapes) or single quotes (literal) loses them; a name that is
// not letters, digits and underscores (not starting with a digit) is dropped, as systemd drops it
// with a warning.
std::map<std::string, std::string> LoadEnvironmentFile(const std::string& path) {
  // Strips spaces and tabs only. For " \tA B " b is 2 and e is 4, so three characters remain: "A
  // B". An all-blank string has b at npos and must return early, because substr throws for a start
  // past the end.
  auto trim = [](std::string_view s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
  };
  // An empty name, as in a line "=x", is refused before n[0] is looked at. The casts are needed
  // because the ctype functions are undefined for negative char values.
  auto validName = [](const std::string& n) {
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  std::map<std::string, std::string> env;
  std::istringstream in(ReadText(path));
  for (std::string raw; std::getline(in, raw);) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The first equals sign splits the line, so a value may contain more of them; a line without
    // one is skipped.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (!validName(name)) continue;
    // The size check keeps a lone quote from counting as both the opening and the closing one:
    // such a value stays as it is.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string unq;
      // Walks only what lies between the quotes. A backslash is skipped and the character after it
      // taken literally, so "a\"b" becomes a"b. When the next character is the closing quote
      // itself, i + 2 equals the size and the backslash is kept.
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unq += value[i];
      }
      value = unq;
    }
    // A name given twice keeps its last value.
    env[name] = value;
  }
  return env;
}

// The TLS test later looks for this same token in the metadata the gateway received.
std::vector<std::string> Args(const gatewaysim::ScriptedGateway& gw, const std::string& broker) {
  return {"--id", "agent-e2e", "--token", "secret", "--gateway", gw.Address(), "--broker", broker};
}

TEST(MqttAgentProgram, BridgesADeviceAndEndsOnSigterm) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start(), "");
  auto& broker = peers.broker;
  auto& gw = peers.gw;

  // The scheme is spelled out here, while the environment file test passes a broker address
  // without one.
  AgentProcess agent(Args(gw, "tcp://" + broker->Address()));
  ASSERT_TRUE(agent.Started());
  // Its own opening acknowledgement, then INITIALIZE and READY: connected to the broker.
  ASSERT_TRUE(gw.WaitAcks(3, 20s)) << agent.Output();
  for (const auto& a : gw.Snapshot().acks) EXPECT_EQ(a.ack.status(), api::SUCCESS) << a.ack.msg();

  // Publishing waits for the three acknowledgements above; otherwise the message could go out
  // before the agent is connected to the broker.
  auto probe = support::Probe::Connect(broker->Port());
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"e2e-1"})", 1));
  // A missing trigger does not stop the test, so the request checks below still show how far the
  // registration got.
  EXPECT_TRUE(gw.WaitFor(
      [](const gatewaysim::Records& r) {
        for (const auto& t : r.triggers)
          if (t.trigger.id().thingid() == 1 && t.trigger.id().name() == "state") return true;
        return false;
      },
      10s))
      << agent.Output();
  auto r = gw.Snapshot();
  // Exactly one request: a repeated creation for the same device fails here. It must be an ASSERT
  // because the next line reads element 0.
  ASSERT_EQ(r.sync_requests.size(), 1u);
  EXPECT_EQ(r.sync_requests[0].request.type(), gateway::CommandRequest::CREATE_THING);

  auto start = Clock::now();
  agent.Signal(SIGTERM);
  // The result is empty when the process has not ended within the limit, which is why has_value()
  // is checked before the status is read.
  auto code = agent.ExitCode(2s);
  ASSERT_TRUE(code.has_value()) << "not ended 2 s after SIGTERM\n" << agent.Output();
  EXPECT_EQ(*code, 0);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(agent.Output().find("\tinfo\tExiting"), std::string::npos) << agent.Output();
}

TEST(MqttAgentProgram, EndsWhenTheGatewayDoesNotKnowIt) {
  gatewaysim::ScriptedGateway gw;
  ASSERT_FALSE(gw.Start());
  // The refusal needs its own thread because the stream opens only once the agent, started below,
  // connects. The wait is bounded, so an agent that never connects does not block the thread in
  // it.
  std::thread refuse([&] {
    if (gw.WaitStreamOpen(20s)) gw.EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  });
  // This test starts no broker: the outcome depends on the gateway stream alone.
  AgentProcess agent(Args(gw, "tcp://127.0.0.1:1"));
  ASSERT_TRUE(agent.Started());
  auto code = agent.ExitCode(20s);
  // Joined before the next ASSERT, which returns from the test on failure: destroying a
  // std::thread that is still joinable calls std::terminate.
  refuse.join();
  ASSERT_TRUE(code.has_value()) << agent.Output();
  EXPECT_EQ(*code, 0);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("\terror\tAgent error\t"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown agent"), std::string::npos) << out;
  // One opening means the agent took the refusal as final and did not connect again.
  EXPECT_EQ(gw.Snapshot().stream_openings, 1);
}

// TLS to the gateway: the CA checks the gateway's certificate and the host name dialled; a client
// certificate and key add mutual TLS; without gateway-ca the channel is plain text, which a TLS
// gateway refuses.
TEST(MqttAgentProgram, GatewayOverTLS) {
  support::TempDir dir;
  const std::string d = dir.path();
  const std::string server = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  ASSERT_FALSE(support::MakeCert(d, "ca", "Gateway CA", "", ""));
  ASSERT_FALSE(support::MakeCert(d, "other-ca", "Other CA", "", ""));
  ASSERT_FALSE(support::MakeCert(d, "gw", "localhost", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost\n" + server));
  // Signed by the same CA as "gw" and with the same usages, so the case using it can fail only
  // over the name.
  ASSERT_FALSE(support::MakeCert(d, "gw-elsewhere", "gw.example", "ca", "subjectAltName=DNS:gw.example\n" + server));
  ASSERT_FALSE(support::MakeCert(d, "client", "agent-e2e", "ca",
                                 "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n"));
  // Each gateway gets its own certificate pair, and only a mutual one is given a client CA. The
  // start is checked with EXPECT because ASSERT returns without a value and does not compile in a
  // lambda that returns one.
  auto tlsGateway = [&](const std::string& name, bool mutual) {
    auto gw = std::make_unique<gatewaysim::ScriptedGateway>(gatewaysim::ScriptedGateway::Options{
        .tls_cert_file = d + "/" + name + ".crt",
        .tls_key_file = d + "/" + name + ".key",
        .tls_client_ca_file = mutual ? d + "/ca.crt" : ""});
    EXPECT_FALSE(gw->Start());
    return gw;
  };
  // These three own the gateways; the table below holds raw pointers to them, so they must outlive
  // the loop. "plain" still speaks TLS: it merely asks for no client certificate.
  auto plain = tlsGateway("gw", false);
  auto elsewhere = tlsGateway("gw-elsewhere", false);
  auto mutual = tlsGateway("gw", true);
  const std::vector<std::string> withCert = {"--gateway-ca", d + "/ca.crt", "--gateway-cert", d + "/client.crt",
                                             "--gateway-key", d + "/client.key"};
  struct Case {
    const char* name;
    gatewaysim::ScriptedGateway* gw;
    std::vector<std::string> args;
    bool connects;
  };
  const Case cases[] = {
      {"trusted CA", plain.get(), {"--gateway-ca", d + "/ca.crt"}, true},
      {"unrelated CA", plain.get(), {"--gateway-ca", d + "/other-ca.crt"}, false},
      {"address not named in the certificate", elsewhere.get(), {"--gateway-ca", d + "/ca.crt"}, false},
      {"client certificate required and given", mutual.get(), withCert, true},
      {"client certificate required, none given", mutual.get(), {"--gateway-ca", d + "/ca.crt"}, false},
      {"plain text to a TLS gateway", plain.get(), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gateways are shared between rows and their counts add up, so each row compares with its own
    // starting value. After "trusted CA" has connected once, "unrelated CA" starts with 1 and must
    // still find 1.
    const int before = c.gw->Snapshot().stream_openings;
    auto args = Args(*c.gw, "tcp://127.0.0.1:1");
    args.insert(args.end(), c.args.begin(), c.args.end());
    AgentProcess agent(args);
    ASSERT_TRUE(agent.Started());
    if (c.connects) {
      ASSERT_TRUE(c.gw->WaitStreamOpenings(before + 1, 20s)) << agent.Output();
      // The gateway may hold calls from earlier rows, so the latest one is read.
      EXPECT_EQ(gatewaysim::MetadataValue(c.gw->Snapshot().calls.back().metadata, "token"), "secret");
    } else {
      // The failed attempt is awaited first: an unchanged count proves nothing until the agent has
      // tried to connect.
      ASSERT_TRUE(agent.WaitLines("\twarn\tGateway connection failed\t", 1, 20s)) << agent.Output();
      EXPECT_EQ(c.gw->Snapshot().stream_openings, before);
      // Only the plain text row has no arguments; there the agent attempts no TLS, so its message
      // is not expected to mention it.
      if (!c.args.empty()) {
        EXPECT_NE(agent.Output().find("TLS connection to"), std::string::npos) << agent.Output();
      }
    }
    agent.Signal(SIGTERM);
    // A process that does not end in time yields an empty optional, which never equals 0, so a
    // timeout fails here too. Status 0 is expected even from an agent that never reached its
    // gateway.
    EXPECT_EQ(agent.ExitCode(10s), 0) << agent.Output();
  }
}

// Under systemd standard output and error are the journal's stream, named by JOURNAL_STREAM:
// every log line starts with its syslog priority, and so does a start-up failure; the banner does
// not. With JOURNAL_STREAM naming another stream, the lines are as on a console.
TEST(MqttAgentProgram, SyslogPrioritiesWhenWritingToTheJournal) {
  gatewaysim::ScriptedGateway gw;
  ASSERT_FALSE(gw.Start());
  std::thread refuse([&] {
    if (gw.WaitStreamOpen(20s)) gw.EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  });
  auto args = Args(gw, "tcp://127.0.0.1:1");
  // Without this option the debug level, which the final set comparison requires, could be
  // missing.
  args.push_back("--debug");
  AgentProcess agent(args, {}, /*journal=*/true);
  ASSERT_TRUE(agent.Started());
  EXPECT_EQ(agent.ExitCode(20s), 0) << agent.Output();
  refuse.join();
  std::set<std::string> levels;
  std::istringstream out(agent.Output());
  for (std::string line; std::getline(out, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with("Version :") || line.starts_with("Commit  :") || line.starts_with("Built   :") ||
        line.starts_with("Broker URL :") || line.starts_with("Root topic :")) {
      continue;
    }
    ASSERT_GT(line.size(), 4u);
    // The priority, such as "<6>", takes three characters. The length check above keeps both
    // substr calls within the line.
    const std::string prefix = line.substr(0, 3), rest = line.substr(3);
    ASSERT_TRUE(support::MatchesShape(rest.substr(0, 24), "##.##.#### ##:##:##.###\t"));
    // The time stamp and its tab fill 24 characters, so the level starts at 24. For "info" the
    // next tab is at 28, giving a length of 4.
    const std::string level = rest.substr(24, rest.find('\t', 24) - 24);
    const std::map<std::string, std::string> want = {{"debug", "<7>"}, {"info", "<6>"}, {"warn", "<4>"}, {"error", "<3>"}};
    // Stops on an unknown level before at(), which would throw.
    ASSERT_TRUE(want.contains(level));
    EXPECT_EQ(prefix, want.at(level));
    levels.insert(level);
  }
  // Equality also guards against an empty run: had the loop met no log lines, the checks inside it
  // would have passed unnoticed.
  EXPECT_EQ(levels, (std::set<std::string>{"debug", "info", "warn", "error"})) << agent.Output();

  AgentProcess failing({"--id", "a"}, {}, /*journal=*/true);
  EXPECT_EQ(failing.ExitCode(20s), 1);
  const std::string text = failing.Output();
  // The search starts before the final newline, so it finds the one that ends the line before. In
  // "a\n<3>b\n" it starts at 5, finds 1 and leaves "<3>b\n". With a single line, npos + 1 is 0 and
  // the whole text is taken.
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("<3>")) << text;
  EXPECT_EQ(support::StampedMessage(last.substr(3)), "agent configuration error: missing agent token\n");

  // The variable is set but does not name this process's output, so its mere presence must not
  // switch the prefixes on.
  AgentProcess console({"--id", "a"}, {{"JOURNAL_STREAM", "1:1"}});
  EXPECT_EQ(console.ExitCode(20s), 1);
  EXPECT_EQ(console.Output().find("<3>"), std::string::npos) << console.Output();
}

// The shipped environment file and configuration as systemd hands them over: every key has a name
// EnvironmentFile= takes, and a whole configuration — login, controller secret, root topic — can
// live in the 0600 file.
TEST(MqttAgentProgram, SystemdEnvironmentFileCarriesEveryKey) {
  // Every key the program has, from its option list, and the three without an option.
  AgentProcess help({"--help"});
  ASSERT_EQ(help.ExitCode(10s), 2);
  std::set<std::string> keys = {"type", "controller-id", "controller-secret"};
  std::istringstream usage(help.Output());
  for (std::string line; std::getline(usage, line);) {
    auto at = line.find("--");
    if (at == std::string::npos || line.find("--help") != std::string::npos) continue;
    // The name runs from after the dashes to the next space: in "  --gateway-ca FILE" at is 2 and
    // the space is at 14, leaving 10 characters. With no space the rest of the line is taken.
    keys.insert(line.substr(at + 2, line.find(' ', at) - at - 2));
  }
  keys.erase("version");
  keys.erase("check-config");  // the command line's only: never in the service's environment
  // Catches a help text the loop above could not parse, before the comparisons rely on the keys.
  ASSERT_TRUE(keys.contains("broker-password")) << help.Output();
  std::set<std::string> listed;
  std::istringstream shipped(ReadText(AGENT_SOURCE_DIR "/packaging/mqtt-agent.env"));
  for (std::string line; std::getline(shipped, line);) {
    // Entries that are commented out count as listed; ordinary prose comments fail the GENERIC_
    // test that follows.
    if (line.starts_with("# ")) line = line.substr(2);
    if (!line.starts_with("GENERIC_") || line.find('=') == std::string::npos) continue;
    std::string name = line.substr(0, line.find('='));
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos) << name;
    // Drops the eight characters of "GENERIC_", then turns the rest into the option spelling:
    // GENERIC_BROKER_PASSWORD becomes broker-password.
    std::string key = name.substr(8);
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c == '_' ? '-' : std::tolower(c); });
    EXPECT_TRUE(keys.contains(key)) << name << " names no key";
    listed.insert(key);
  }
  // Works in both directions: a key of the program that the shipped file leaves out fails here,
  // with both sets printed.
  EXPECT_EQ(listed, keys) << "every key goes in the environment file";

  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start({.extra_config = "", .users = {{"agent", "pw with spaces"}}}), "");
  auto& broker = peers.broker;
  auto& gw = peers.gw;
  support::TempDir dir;
  // The entries mix the accepted forms on purpose: bare, double-quoted and single-quoted values,
  // blanks around the equals sign, both comment signs and a name that must be dropped.
  const std::string file = dir.Write("mqtt-agent.env", "# as an operator fills it in\n"
                                                       "GENERIC_ID=agent-env\n"
                                                       "GENERIC_TOKEN=\"tok-env\"\n"
                                                       "GENERIC_GATEWAY=" + gw.Address() + "\n"
                                                       "GENERIC_BROKER = " + broker->Address() + "\n"
                                                       "GENERIC_ROOT_TOPIC=/plant\n"
                                                       "; systemd drops a name with a hyphen\n"
                                                       "GENERIC_ROOT-TOPIC=/never\n"
                                                       "GENERIC_BROKER_USERNAME=agent\n"
                                                       "GENERIC_BROKER_PASSWORD='pw with spaces'\n"
                                                       "GENERIC_CONTROLLER_ID=ctl-env\n"
                                                       "GENERIC_CONTROLLER_SECRET=sec-env\n");
  auto env = LoadEnvironmentFile(file);
  EXPECT_FALSE(env.contains("GENERIC_ROOT-TOPIC"));
  // The command line names only the configuration file, so the gateway and broker addresses of
  // this run have to arrive through the environment.
  AgentProcess agent({"--config-file", AGENT_SOURCE_DIR "/packaging/mqtt-agent.yaml"}, env);
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(agent.WaitOutput("\tinfo\tConnected to MQTT broker\t", 20s)) << agent.Output();
  // The root topic is the one under the valid name, not the one from the dropped hyphenated entry.
  EXPECT_NE(agent.Output().find("Root topic : /plant\n"), std::string::npos) << agent.Output();
  auto calls = gw.Snapshot().calls;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(gatewaysim::MetadataValue(calls[0].metadata, "id"), "agent-env");
  EXPECT_EQ(gatewaysim::MetadataValue(calls[0].metadata, "token"), "tok-env");
  EXPECT_EQ(gatewaysim::MetadataValue(calls[0].metadata, "controller-id"), "ctl-env");
  EXPECT_EQ(gatewaysim::MetadataValue(calls[0].metadata, "controller-secret"), "sec-env");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(10s), 0);
  // Checked after the agent has ended, so the whole output, shutdown included, is searched for the
  // password.
  EXPECT_EQ(agent.Output().find("pw with spaces"), std::string::npos) << agent.Output();
}

}  // namespace
