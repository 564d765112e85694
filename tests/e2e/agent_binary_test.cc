// The mqtt-agent program itself against the scripted gateway (in this process) and a real
// broker: a device registers through it, and it ends with status 0 on SIGTERM and when the
// gateway refuses it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Built next to the tests.
std::string AgentBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mqtt-agent").string();
}

// The running program; killed and reaped on the way out if it is still there.
class AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args) {
    char tmpl[] = "/tmp/mqtt-agent-out-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    out_ = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = AgentBinary();
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The caller's environment (sanitizer settings) without settings meant for the agent.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 8) != "GENERIC_") envp.push_back(*e);
    envp.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()); rc != 0) {
      ADD_FAILURE() << "cannot start " << bin << ": " << rc;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(out_);
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status once the program ended within `limit`; none when it did not end or was
  // killed by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

std::vector<std::string> Args(const gatewaysim::ScriptedGateway& gw, const std::string& broker) {
  return {"--id", "agent-e2e", "--token", "secret", "--gateway", gw.Address(), "--broker", broker};
}

TEST(MqttAgentProgram, BridgesADeviceAndEndsOnSigterm) {
  auto broker = support::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Message();
  gatewaysim::ScriptedGateway gw;
  gw.SetGreeting(testsupport::ReadyGreeting());
  ASSERT_FALSE(gw.Start());

  AgentProcess agent(Args(gw, "tcp://" + (*broker)->Address()));
  ASSERT_TRUE(agent.Started());
  // Its own opening acknowledgement, then INITIALIZE and READY: connected to the broker.
  ASSERT_TRUE(gw.WaitAcks(3, 20s)) << agent.Output();
  for (const auto& a : gw.Snapshot().acks) EXPECT_EQ(a.ack.status(), api::SUCCESS) << a.ack.msg();

  auto probe = support::Probe::Connect((*broker)->Port());
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"e2e-1"})", 1));
  EXPECT_TRUE(gw.WaitFor(
      [](const gatewaysim::Records& r) {
        for (const auto& t : r.triggers)
          if (t.trigger.id().thingid() == 1 && t.trigger.id().name() == "state") return true;
        return false;
      },
      10s))
      << agent.Output();
  auto r = gw.Snapshot();
  ASSERT_EQ(r.sync_requests.size(), 1u);
  EXPECT_EQ(r.sync_requests[0].request.type(), gateway::CommandRequest::CREATE_THING);

  auto start = Clock::now();
  agent.Signal(SIGTERM);
  auto code = agent.WaitExit(2s);
  ASSERT_TRUE(code.has_value()) << "not ended 2 s after SIGTERM\n" << agent.Output();
  EXPECT_EQ(*code, 0);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(agent.Output().find("\tinfo\tExiting"), std::string::npos) << agent.Output();
}

TEST(MqttAgentProgram, EndsWhenTheGatewayDoesNotKnowIt) {
  gatewaysim::ScriptedGateway gw;
  ASSERT_FALSE(gw.Start());
  std::thread refuse([&] {
    if (gw.WaitStreamOpen(20s)) gw.EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  });
  AgentProcess agent(Args(gw, "tcp://127.0.0.1:1"));
  ASSERT_TRUE(agent.Started());
  auto code = agent.WaitExit(20s);
  refuse.join();
  ASSERT_TRUE(code.has_value()) << agent.Output();
  EXPECT_EQ(*code, 0);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("\terror\tAgent error\t"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown agent"), std::string::npos) << out;
  EXPECT_EQ(gw.Snapshot().stream_openings, 1);
}

}  // namespace
