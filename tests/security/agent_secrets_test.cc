// The agent token and the controller secret never show in the program's output, at debug level
// with the MQTT client's own log on, through a whole session and its failures; and file paths
// from options are opened as files, never handed to a shell.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env/test_env.h"
#include "tests/support/process/agent_process.h"
#include "tests/support/process/peers.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"
#include "tests/support/gateway/records.h"

namespace {

using namespace std::chrono_literals;
using support::AgentProcess;

constexpr auto kWait = 30s;
// Distinct enough that no other text contains them by chance.
const std::string kToken = "tok-7Qz9XwK4mP2vR8sL";
const std::string kSecret = "sec-3Hn6JbT1yF5cD0gA";
const std::string kBrokerPassword = "pw-8Rk2WqZ5nT7bL1xE";

using support::TempDir;

// The secrets come from the configuration file: the controller secret can come from nowhere else.
std::string ConfigYaml() {
  return "id: agent-sec\ntoken: " + kToken + "\ncontroller-id: ctl-1\ncontroller-secret: " + kSecret + "\n";
}

testing::AssertionResult FreeOfSecrets(const std::string& what, const std::string& text) {
  for (const std::string& s : {kToken, kSecret, kBrokerPassword}) {
    if (auto at = text.find(s); at != std::string::npos) {
      return testing::AssertionFailure() << what << " holds a secret: ..."
                                         << text.substr(at > 200 ? at - 200 : 0, 400) << "...";
    }
  }
  return testing::AssertionSuccess();
}

bool HasState(const gatewaysim::Records& r, const std::string& state) { return support::CountAllStates(r, state) > 0; }

// Start, registration, data, writes good and bad, a bad data message, a dropped command stream
// and the reconnection, and at last a refusal by the gateway, which ends the program.
TEST(Secrets, NeverInTheOutputOfASession) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start(), "");
  auto& broker = peers.broker;
  auto& gw = peers.gw;
  TempDir dir;
  const std::string config = dir.Write("agent.yaml", ConfigYaml());

  AgentProcess agent({"--config-file", config, "--gateway", gw.Address(), "--broker",
                      "tcp://" + broker->Address(), "--debug", "--broker-debug"});
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(gw.WaitAcks(3, kWait)) << agent.Output() << agent.Errors();
  {
    // The secrets were in use: the gateway got both.
    auto r = gw.Snapshot();
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(gatewaysim::MetadataValue(r.calls[0].metadata, "token"), kToken);
    EXPECT_EQ(gatewaysim::MetadataValue(r.calls[0].metadata, "controller-secret"), kSecret);
  }

  auto probe = support::Probe::Connect(broker->Port());
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"sec-1"})", 1));
  ASSERT_TRUE(gw.WaitFor([](const auto& r) { return HasState(r, "offline"); }, kWait)) << agent.Output();
  // "offline" goes out just before the device is cached: data sent in between meet "Device is
  // still registering", so the first data message is repeated until it arrives.
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    ASSERT_FALSE((*probe)->Publish("/device/sec-1", R"({"temperature":21.5})", 1));
    delivered = gw.WaitFor([](const auto& r) { return !r.value_updates.empty(); }, 200ms);
  }
  ASSERT_TRUE(delivered) << agent.Output();
  ASSERT_FALSE((*probe)->Publish("/device/sec-1", "[1]", 1));
  ASSERT_TRUE(gw.WaitFor([](const auto& r) { return HasState(r, "error"); }, kWait)) << agent.Output();

  google::protobuf::Value v;
  v.set_number_value(3);
  const size_t acks = gw.Snapshot().acks.size();
  ASSERT_TRUE(gw.Push(gatewaysim::WriteCommand(1, "temperature", v)));
  ASSERT_TRUE(gw.Push(gatewaysim::WriteCommand(99, "temperature", v)));
  ASSERT_TRUE(gw.Push(gatewaysim::WriteCommand(1, "missing", v)));
  ASSERT_TRUE(gw.WaitAcks(acks + 3, kWait)) << agent.Output();

  // A dropped stream: the agent reconnects with its credentials.
  ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  ASSERT_TRUE(gw.WaitStreamOpenings(2, kWait)) << agent.Output();
  ASSERT_TRUE(gw.WaitStreamOpen(kWait));
  ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent refused")));
  auto end = agent.WaitExit(kWait);
  ASSERT_TRUE(end && end->exited) << agent.Output();
  EXPECT_EQ(end->code, 0);

  const std::string out = agent.Output();
  EXPECT_NE(out.find("\tdebug\t"), std::string::npos) << "debug level was on";
  EXPECT_NE(out.find("agent refused"), std::string::npos) << out;
  EXPECT_TRUE(FreeOfSecrets("standard output", out));
  EXPECT_TRUE(FreeOfSecrets("standard error", agent.Errors()));
  for (const auto& a : gw.Snapshot().acks) EXPECT_TRUE(FreeOfSecrets("an acknowledgement", a.ack.msg()));
}

// The broker's certificate is from another CA: the MQTT failures are logged without secrets.
TEST(Secrets, NeverInTheOutputOfATLSFailure) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start({.tls = true, .require_certificate = false, .extra_config = ""}), "");
  auto& broker = peers.broker;
  auto& gw = peers.gw;
  TempDir dir;
  const std::string config = dir.Write("agent.yaml", ConfigYaml());

  AgentProcess agent({"--config-file", config, "--gateway", gw.Address(), "--broker", broker->LocalhostAddress(),
                      "--broker-ca", broker->TLS().other_ca_file, "--debug", "--broker-debug"});
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(gw.WaitStreamOpen(kWait)) << agent.Output();
  // The MQTT client's own log reports the failed handshake.
  ASSERT_TRUE(agent.WaitOutput([](const std::string& out) { return out.find("[paho]") != std::string::npos; }, kWait))
      << agent.Output();
  ASSERT_TRUE(agent.WaitLines("\terror\t", 1, kWait)) << agent.Output();
  agent.Signal(SIGTERM);
  auto end = agent.WaitExit(kWait);
  ASSERT_TRUE(end && end->exited) << agent.Output();
  EXPECT_TRUE(FreeOfSecrets("standard output", agent.Output()));
  EXPECT_TRUE(FreeOfSecrets("standard error", agent.Errors()));
}

// A broker that wants a login, given in the environment as the README recommends: the refusal of
// a wrong one is logged in words, and neither the agent's log nor the MQTT client's own (which
// traces the CONNECT packet) shows the password, refused or accepted.
TEST(Secrets, TheBrokerPasswordNeverInTheOutput) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start({.extra_config = "", .users = {{"agent", kBrokerPassword}}}), "");
  auto& broker = peers.broker;
  auto& gw = peers.gw;
  TempDir dir;
  const std::string config = dir.Write("agent.yaml", ConfigYaml() + "broker-username: agent\n");
  struct Case {
    const char* name;
    std::string password;  // the right one or a wrong one, itself a secret
    std::string want;
  };
  const Case cases[] = {
      {"accepted", kBrokerPassword, "\tinfo\tConnected to MQTT broker\t"},
      {"refused", kBrokerPassword.substr(0, 10) + "-wrong",
       "the broker refused the connection: not authorized (CONNACK return code 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent({"--config-file", config, "--gateway", gw.Address(), "--broker", broker->Address(), "--debug",
                        "--broker-debug"},
                       {.env = {{"GENERIC_BROKER_PASSWORD", c.password}}});
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(agent.WaitOutput(c.want, kWait)) << agent.Output();
    ASSERT_TRUE(agent.WaitOutput("[paho]", kWait)) << agent.Output();
    agent.Signal(SIGTERM);
    auto end = agent.WaitExit(kWait);
    ASSERT_TRUE(end && end->exited) << agent.Output();
    EXPECT_TRUE(FreeOfSecrets("standard output", agent.Output()));
    EXPECT_EQ(agent.Output().find(c.password), std::string::npos);
    EXPECT_TRUE(FreeOfSecrets("standard error", agent.Errors()));
  }
}

// A gateway that cannot be reached: the start-up and the retries are logged without secrets.
TEST(Secrets, NeverInTheOutputOfAnUnreachableGateway) {
  TempDir dir;
  const std::string config = dir.Write("agent.yaml", ConfigYaml());
  AgentProcess agent({"--config-file", config, "--gateway", "127.0.0.1:" + std::to_string(support::FreePort()),
                      "--debug", "--broker-debug"});
  ASSERT_TRUE(agent.Started());
  // The first attempt is written, the repeats counted: both must be free of secrets.
  ASSERT_TRUE(agent.WaitLines("\twarn\tGateway connection failed\t", 1, kWait)) << agent.Output();
  ASSERT_TRUE(agent.WaitLines("\tinfo\tConnecting to the gateway\t", 1, kWait)) << agent.Output();
  agent.Signal(SIGTERM);
  auto end = agent.WaitExit(kWait);
  ASSERT_TRUE(end && end->exited) << agent.Output();
  EXPECT_TRUE(FreeOfSecrets("standard output", agent.Output()));
  EXPECT_TRUE(FreeOfSecrets("standard error", agent.Errors()));
}

struct BrokenFile {
  const char* name;
  const char* ext;
  std::string content;
};

void ExpectErrorWithoutSecret(const BrokenFile& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string path = dir.Write(std::string("agent.") + c.ext, c.content);
  AgentProcess agent({"--config-file", path, "--gateway", "127.0.0.1:1"});
  ASSERT_TRUE(agent.Started());
  auto end = agent.WaitExit(kWait);
  ASSERT_TRUE(end && end->exited) << agent.Output();
  EXPECT_EQ(end->code, 1);
  const std::string err = agent.Errors();
  EXPECT_NE(err.find("error loading config file: "), std::string::npos) << err;
  EXPECT_TRUE(FreeOfSecrets("the error", err));
}

// A configuration file that fails to parse near the token: the error names the place, not the
// text found there.
TEST(Secrets, NotQuotedByConfigurationErrors) {
  const BrokenFile cases[] = {
      {"toml: unquoted token", "toml", "token = " + kToken + "\n"},
      {"toml: unterminated token", "toml", "token = \"" + kToken + "\n"},
      {"yaml: unterminated flow", "yaml", "token: [" + kToken + "\n"},
      {"yaml: token as a key of a bad map", "yaml", "token: " + kToken + "\n  - x: y\n"},
      {"ini: unclosed section after the token", "ini", "token = " + kToken + "\n[x\n"},
      {"dotenv: unterminated token", "env", "TOKEN=\"" + kToken + "\n"},
  };
  for (const auto& c : cases) ExpectErrorWithoutSecret(c);
}

// The JSON library's message ends with the text it last read, and a bare word is what an unquoted
// token looks like to the HCL reader: neither may reach standard error.
TEST(Secrets, NotQuotedByJsonAndHclErrors) {
  const BrokenFile cases[] = {
      {"json: unterminated token", "json", "{\"token\": \"" + kToken + "\n"},
      {"json: unquoted token", "json", "{\"token\": " + kToken + "}"},
      {"hcl: bare word after the token", "hcl", "token = " + kToken + " x\n"},
  };
  for (const auto& c : cases) ExpectErrorWithoutSecret(c);
}

// Paths with shell syntax in them are opened as they are: the commands never run.
TEST(FilePaths, AreNeverHandedToAShell) {
  // Only for its certificates.
  auto certs = support::Mosquitto::Start({.tls = true, .require_certificate = false, .extra_config = ""});
  ASSERT_TRUE(certs) << certs.error().Message();
  TempDir dir;
  const std::string marker = "mqtt-agent-shell-ran-" + std::to_string(getpid());
  const auto markers = [&] {
    return std::vector<std::filesystem::path>{std::filesystem::current_path() / marker,
                                              std::filesystem::path(dir.path()) / marker, "/" + marker,
                                              std::filesystem::path("/tmp") / marker};
  };
  const std::string tricks[] = {"$(touch " + marker + ")", "`touch " + marker + "`", ";touch " + marker + ";",
                                "|touch " + marker, "&& touch " + marker};
  // All at once: each program ends on its own within moments.
  struct Run {
    std::string trick;
    std::string expected;  // on standard error
    std::unique_ptr<AgentProcess> agent;
  };
  std::vector<Run> runs;
  const auto& tls = (*certs)->TLS();
  for (const auto& trick : tricks) {
    // A configuration file with that name exists and is read (and refused for its content).
    const std::string config = dir.Write("a" + trick + ".json", "{broken");
    runs.push_back({trick, " error loading config file: " + config + ": json: ",
                    std::make_unique<AgentProcess>(std::vector<std::string>{
                        "--config-file", config, "--id", "a", "--token", "t", "--gateway", "127.0.0.1:1"})});
    // TLS files by such names do not exist: each is reported by its path as given.
    const std::string path = dir.path() + "/f" + trick;
    const std::vector<std::vector<std::string>> options = {
        {"--broker-ca", path},
        {"--broker-ca", tls.ca_file, "--client-cert", path, "--client-key", tls.client_key},
        {"--broker-ca", tls.ca_file, "--client-cert", tls.client_cert, "--client-key", path},
    };
    for (const auto& opts : options) {
      std::vector<std::string> args = {"--id", "a", "--token", "t", "--gateway", "127.0.0.1:1"};
      args.insert(args.end(), opts.begin(), opts.end());
      runs.push_back({trick, "error loading broker TLS files: open " + path + ": ", std::make_unique<AgentProcess>(args)});
    }
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run.trick);
    auto end = run.agent->WaitExit(kWait);
    ASSERT_TRUE(end && end->exited) << run.agent->Output();
    EXPECT_EQ(end->code, 1) << run.agent->Errors();
    EXPECT_NE(run.agent->Errors().find(run.expected), std::string::npos) << run.agent->Errors();
  }
  for (const auto& m : markers()) EXPECT_FALSE(std::filesystem::exists(m)) << m;
}

// A client key protected by a pass phrase stops the start at once: the agent never asks for the
// pass phrase (OpenSSL's default would prompt on the terminal and hang a service).
TEST(FilePaths, AKeyWithAPassPhraseStopsTheStart) {
  auto certs = support::Mosquitto::Start({.tls = true, .require_certificate = false, .extra_config = ""});
  ASSERT_TRUE(certs) << certs.error().Message();
  TempDir dir;
  const auto& tls = (*certs)->TLS();
  const std::string key = dir.path() + "/client.key";
  const std::string cmd = "openssl pkey -in " + tls.client_key + " -aes256 -passout pass:secret -out " + key;
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;

  AgentProcess agent({"--id", "a", "--token", "t", "--gateway", "127.0.0.1:1", "--broker-ca", tls.ca_file,
                      "--client-cert", tls.client_cert, "--client-key", key});
  auto end = agent.WaitExit(kWait);
  ASSERT_TRUE(end && end->exited) << agent.Output();
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(agent.Errors().find("error loading broker TLS files: tls: client key " + key +
                                " is protected by a pass phrase, which is not supported: give a key without one\n"),
            std::string::npos)
      << agent.Errors();
}

}  // namespace
