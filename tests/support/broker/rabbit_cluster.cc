/*
 * Runs a RabbitMQ cluster as child processes on loopback, with its files under one temporary
 * directory. Start brings up a private epmd, writes the nodes' files, then uses Launch and
 * WaitUntilUp, the same pair StartNode uses later. The pids in each Node hold its state: `pid`
 * above 0 means the script was launched and not yet given up, and `beam_pid` is known only after
 * boot. An early error return from Start destroys the half-built object, and the destructor then
 * stops whatever was already running.
 */
#include "tests/support/broker/rabbit_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/broker/mosquitto.h"

extern char** environ;

namespace support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kEpmd = "/usr/bin/epmd";
constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
// A first node boots in 10 to 15 s on the development machine; a joining one takes longer.
constexpr auto kBootLimit = 90s;

// Starts `argv` with the environment `env` and its output appended to `log`; the process gets
// SIGKILL when the starting thread ends.
utils::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& log) {
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> args, envp;
  // The pointers refer to the strings in `argv` and `env`, which outlive the fork. execve does not
  // write through them, so the const_cast only fits its signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return utils::Fail(utils::Errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that dies between fork and prctl would send no signal. The parent's pid was taken
    // before the fork, so a different one here reveals that case.
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive execve while the
    // originals close.
    if (in >= 0) dup2(in, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process. The parent has its pid by then, so the failure shows up as a child that
    // ends early.
    _exit(127);
  }
  return pid;
}

// Waits up to `limit` for `pid` to end; true when it did.
bool Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child runs. ECHILD means there is no such child left to collect,
    // which counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

utils::Result<std::unique_ptr<RabbitCluster>> RabbitCluster::Start(int nodes) {
  std::unique_ptr<RabbitCluster> c(new RabbitCluster());
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/rabbit-cluster-XXXXXX";
  if (!mkdtemp(tmpl)) return utils::Fail(utils::Errorf("mkdtemp: {}", std::strerror(errno)));
  c->dir_ = tmpl;
  c->epmd_port_ = FreePort();
  auto epmd = Spawn({kEpmd, "-port", std::to_string(c->epmd_port_), "-address", "127.0.0.1"},
                    {"ERL_EPMD_ADDRESS=127.0.0.1"}, c->dir_ + "/epmd.log");
  if (!epmd) return utils::Fail(epmd.error());
  // Stored before the wait below, so that the destructor also ends epmd when the wait times out.
  c->epmd_pid_ = *epmd;
  for (auto until = Clock::now() + 10s; !Accepts(c->epmd_port_);) {
    if (Clock::now() > until) return utils::Fail(utils::Error::New("epmd did not start: " + ReadAll(c->dir_ + "/epmd.log")));
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < nodes; ++i) {
    Node n;
    // Names count from 1 and indexes from 0: i = 0 gives r1@localhost, with its files in the
    // subdirectory r1.
    n.name = "r" + std::to_string(i + 1) + "@localhost";
    n.dir = c->dir_ + "/r" + std::to_string(i + 1);
    n.mqtt_port = FreePort();
    n.amqp_port = FreePort();
    n.dist_port = FreePort();
    std::filesystem::create_directories(n.dir + "/home");
    {
      std::ofstream cookie(n.dir + "/home/.erlang.cookie");
      cookie << "MQTTAGENTCLUSTERTEST";
    }
    // Erlang refuses a cookie file that others can access. The block above has closed the file by
    // now, so its content is written before the mode changes. Nodes need equal cookies to connect
    // to each other.
    chmod((n.dir + "/home/.erlang.cookie").c_str(), 0400);
    std::ofstream(n.dir + "/enabled_plugins") << "[rabbitmq_mqtt].\n";
    // The seed line is the same for each node and names r1, which is why node 0 has to be up
    // before the others launch. The temporary stream closes at the end of the statement, so the
    // file is complete before Launch.
    std::ofstream(n.dir + "/rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << n.amqp_port << "\n"
                                            << "mqtt.listeners.tcp.default = 127.0.0.1:" << n.mqtt_port << "\n"
                                            << "mqtt.allow_anonymous = true\n"
                                            << "cluster_formation.peer_discovery_backend = classic_config\n"
                                            << "cluster_formation.classic_config.nodes.1 = r1@localhost\n";
    c->nodes_.push_back(n);
  }
  // The first node alone, then the others together: they join it while they boot.
  if (auto e = c->Launch(0)) return utils::Fail(e);
  if (auto e = c->WaitUntilUp(0)) return utils::Fail(e);
  for (int i = 1; i < nodes; ++i) {
    if (auto e = c->Launch(i)) return utils::Fail(e);
  }
  // Waiting in a second loop lets the boots overlap. Each wait has its own 90 s, counted from when
  // that wait begins.
  for (int i = 1; i < nodes; ++i) {
    if (auto e = c->WaitUntilUp(i)) return utils::Fail(e);
  }
  return c;
}

utils::Error RabbitCluster::Launch(int i) {
  // at() throws for an index outside the cluster. The environment built below replaces the test's
  // own entirely; nothing is inherited.
  Node& n = nodes_.at(i);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "LANG=C.UTF-8",
      "HOME=" + n.dir + "/home",
      "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
      "ERL_EPMD_ADDRESS=127.0.0.1",
      "RABBITMQ_NODENAME=" + n.name,
      "RABBITMQ_NODE_PORT=" + std::to_string(n.amqp_port),
      "RABBITMQ_DIST_PORT=" + std::to_string(n.dist_port),
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + n.dir + "/enabled_plugins",
      "RABBITMQ_CONFIG_FILE=" + n.dir + "/rabbitmq.conf",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + n.dir + "/advanced.config",
      "RABBITMQ_CONF_ENV_FILE=" + n.dir + "/rabbitmq-env.conf",
      "RABBITMQ_MNESIA_BASE=" + n.dir + "/mnesia",
      "RABBITMQ_LOG_BASE=" + n.dir + "/log",
      "RABBITMQ_PID_FILE=" + n.dir + "/pid",
      // Loopback only, and no busy waiting of idle schedulers.
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1} +sbwt none +sbwtdcpu none "
      "+sbwtdio none",
  };
  // A pid file left from an earlier run would otherwise be read by WaitUntilUp as the pid of the
  // new node.
  std::filesystem::remove(n.dir + "/pid");
  auto pid = Spawn({kServer}, env, n.dir + "/stdout.log");
  if (!pid) return pid.error();
  n.pid = *pid;
  n.beam_pid = -1;
  return {};
}

utils::Error RabbitCluster::WaitUntilUp(int i) {
  Node& n = nodes_.at(i);
  for (auto until = Clock::now() + kBootLimit; !Accepts(n.mqtt_port);) {
    int status = 0;
    // This call collects the child, so its pid may be reused by the system. Setting it to -1 keeps
    // StopNode from signalling a stranger. On the timeout below the pid stays set, so the node can
    // still be stopped.
    if (waitpid(n.pid, &status, WNOHANG) == n.pid) {
      n.pid = -1;
      return utils::Errorf("node {} ended while booting: {}", n.name, Log(i));
    }
    if (Clock::now() > until) return utils::Errorf("node {} did not accept MQTT within 90 s: {}", n.name, Log(i));
    std::this_thread::sleep_for(100ms);
  }
  // The node deletes its pid file when it stops: keep the pid now, to stop it for sure.
  std::ifstream pid(n.dir + "/pid");
  // If the file is missing or holds no number, beam_pid ends up as -1 or 0, and StopNode's test
  // for a value above 0 skips it.
  pid >> n.beam_pid;
  return {};
}

void RabbitCluster::StopNode(int i) {
  Node& n = nodes_.at(i);
  if (n.pid <= 0) return;
  kill(n.pid, SIGTERM);
  if (!Reap(n.pid, 30s)) {
    kill(n.pid, SIGKILL);
    Reap(n.pid, 5s);
  }
  // The script waits for the node; should it have gone first, the node goes now.
  if (n.beam_pid > 0 && kill(n.beam_pid, 0) == 0) {
    // Signal 0 only asks whether the process exists. Reap would not do here: for a process that is
    // not a direct child, waitpid fails with ECHILD, which Reap takes as ended.
    for (auto until = Clock::now() + 10s; kill(n.beam_pid, 0) == 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    if (kill(n.beam_pid, 0) == 0) kill(n.beam_pid, SIGKILL);
  }
  n.pid = -1;
  n.beam_pid = -1;
}

utils::Error RabbitCluster::StartNode(int i) {
  if (nodes_.at(i).pid > 0) return {};
  if (auto e = Launch(i)) return e;
  return WaitUntilUp(i);
}

RabbitCluster::~RabbitCluster() {
  // All at once: a node that sees the others go first waits for nothing.
  for (auto& n : nodes_) {
    if (n.pid > 0) kill(n.pid, SIGTERM);
  }
  // StopNode signals each node again, then waits for it and resets its pids. Nodes already stopped
  // return at once. epmd goes last because the nodes find each other through it.
  for (size_t i = 0; i < nodes_.size(); ++i) StopNode(static_cast<int>(i));
  if (epmd_pid_ > 0) {
    kill(epmd_pid_, SIGTERM);
    if (!Reap(epmd_pid_, 5s)) {
      kill(epmd_pid_, SIGKILL);
      Reap(epmd_pid_, 5s);
    }
  }
  // dir_ is empty when mkdtemp failed, and then there is nothing to remove. The error_code
  // overload reports a failure without throwing, as a destructor needs.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RabbitCluster::Address(int node) const { return "127.0.0.1:" + std::to_string(MqttPort(node)); }

std::string RabbitCluster::Addresses() const {
  std::string out;
  for (int i = 0; i < Size(); ++i) out += (i ? "," : "") + Address(i);
  return out;
}

// A stopped node keeps its ports, so it is still found here.
int RabbitCluster::NodeOfPort(int port) const {
  for (int i = 0; i < Size(); ++i) {
    if (nodes_[i].mqtt_port == port) return i;
  }
  return -1;
}

// Spawn opens the log for appending, so after a restart the text holds the earlier runs too.
std::string RabbitCluster::Log(int node) const { return ReadAll(nodes_.at(node).dir + "/stdout.log"); }

}  // namespace support
