// The mqtt-agent program stopped with SIGTERM from each of its states: while it dials the
// gateway, while it dials the broker, while it serves, inside a synchronous request, and while
// it waits to restart. Each time it must end with status 0 within 2 s and leave no process
// behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"
#include "tests/support/proxy/tcp_proxy.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program in a process group of its own, so that anything it started can be found.
class AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args) {
    char tmpl[] = "/tmp/mqtt-agent-faults-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    out_ = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mqtt-agent").string();
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 8) != "GENERIC_") envp.push_back(*e);
    envp.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data()); rc != 0) {
      ADD_FAILURE() << "cannot start " << bin << ": " << rc;
      pid_ = -1;
    }
    pgid_ = pid_;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pgid_ > 0 && GroupAlive()) kill(-pgid_, SIGKILL);
    std::filesystem::remove(out_);
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const { kill(pid_, sig); }
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Any process left in the program's group.
  bool GroupAlive() const { return kill(-pgid_, 0) == 0 || errno != ESRCH; }
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit) const {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (Output().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  std::string out_;
};

// What one case runs against; each case brings the program into its state.
struct World {
  std::unique_ptr<support::Mosquitto> broker;
  std::unique_ptr<support::TcpProxy> brokerProxy, gatewayProxy;
  gatewaysim::ScriptedGateway gw;
  std::string brokerAddress, gatewayAddress;
};

struct Case {
  const char* name;
  std::function<void(World&)> setUp;                   // before the program starts
  std::function<void(World&, AgentProcess&)> reach;  // until it is in the state
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


const Case kCases[] = {
    {"DiallingTheGateway",
     [](World& w) { w.gatewayProxy->BlackHole(); },
     [](World&, AgentProcess& p) { ASSERT_TRUE(p.WaitOutput("Connecting to the gateway", 20s)) << p.Output(); }},
    {"DiallingTheBroker",
     [](World& w) {
       w.brokerProxy->BlackHole();
       w.gw.SetGreeting(testsupport::ReadyGreeting());
     },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(p.WaitOutput("Connecting to broker", 20s)) << p.Output();
       // The connection is taken, the broker's answer never comes.
       ASSERT_TRUE(w.gw.WaitFor([&](const gatewaysim::Records&) { return w.brokerProxy->Accepted() >= 1; }, 10s));
     }},
    {"Serving",
     [](World& w) { w.gw.SetGreeting(testsupport::ReadyGreeting()); },
     [](World& w, AgentProcess& p) { ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output(); }},
    {"InASynchronousRequest",
     [](World& w) {
       w.gw.SetGreeting(testsupport::ReadyGreeting());
       w.gw.SetSyncHandler([](const gatewaysim::CommandRequestRecord&, const utils::Context& ctx) {
         ctx.WaitFor(30s);
         return gatewaysim::SyncReply{};
       });
     },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output();
       auto probe = support::Probe::Connect(w.broker->Port());
       ASSERT_TRUE(probe) << probe.error().Message();
       ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"held"})", 1));
       ASSERT_TRUE(w.gw.WaitFor([](const gatewaysim::Records& r) { return !r.sync_requests.empty(); }, 10s))
           << p.Output();
     }},
    {"WaitingToRestart",
     [](World& w) { w.gw.SetGreeting(testsupport::ReadyGreeting()); },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output();
       w.gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"));
       ASSERT_TRUE(p.WaitOutput("\tRestart\t", 10s)) << p.Output();
     }},
};

class StopFrom : public ::testing::TestWithParam<Case> {};

TEST_P(StopFrom, SigtermEndsTheProgramAtOnceAndCleanly) {
  World w;
  auto broker = support::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Message();
  w.broker = std::move(*broker);
  auto bp = support::TcpProxy::Start(w.broker->Port());
  ASSERT_TRUE(bp) << bp.error().Message();
  w.brokerProxy = std::move(*bp);
  ASSERT_FALSE(w.gw.Start());
  auto gp = support::TcpProxy::Start(w.gw.Port());
  ASSERT_TRUE(gp) << gp.error().Message();
  w.gatewayProxy = std::move(*gp);
  GetParam().setUp(w);

  AgentProcess agent({"--id", "agent-faults", "--token", "secret", "--debug", "--gateway", w.gatewayProxy->Address(),
                      "--broker", "tcp://" + w.brokerProxy->Address()});
  ASSERT_TRUE(agent.Started());
  GetParam().reach(w, agent);
  if (HasFatalFailure()) return;

  auto start = Clock::now();
  agent.Signal(SIGTERM);
  auto code = agent.WaitExit(2s);
  ASSERT_TRUE(code.has_value()) << "not ended 2 s after SIGTERM\n" << agent.Output();
  EXPECT_EQ(*code, 0) << agent.Output();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(agent.Output().find("\tinfo\tExiting"), std::string::npos) << agent.Output();
  EXPECT_FALSE(agent.GroupAlive()) << "a process of the program is still running";
}

INSTANTIATE_TEST_SUITE_P(States, StopFrom, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
