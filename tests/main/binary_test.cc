// Runs the built mqtt-agent binary: exit statuses and the texts on both streams.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "main/build_info.h"
#include "tests/support/env/test_env.h"
#include "tests/support/net/loopback.h"

namespace {

// `code` stays -1 when the binary could not be started or was ended by a signal. The tests expect
// 0, 1 or 2, so either event also fails the status check.
struct Result {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the binary with exactly `env` as its environment; kills it by pid after 30 s.
Result RunBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Both streams go to files rather than pipes, so the child can write any amount without blocking
  // while the parent only polls for its end.
  support::TempDir dir;
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With /dev/null as standard input, a read in the child meets end of file at once instead of
  // waiting on whatever the test itself was started from.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  // All strings are in place before the pointers to them are taken: a later push_back into
  // `argv_s` or `env_s` could move the strings and leave `argv` or `envp` dangling. Both pointer
  // lists end with the null pointer that posix_spawn needs.
  std::vector<std::string> argv_s{MQTT_AGENT_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  // PATH is the one variable added to the caller's. The child inherits nothing else, so GENERIC_
  // variables set where the tests run cannot change an outcome.
  env_s.push_back("PATH=/usr/bin:/bin");
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  Result r;
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, and `pid` means
  // something only when it returns 0.
  int rc = posix_spawn(&pid, MQTT_AGENT_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return r;
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // WNOHANG makes waitpid return 0 while the child still runs. Once the child has ended, the same
  // call reaps it and fills `status`, so no second wait is needed on the normal path.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks, so the killed child is reaped and writes no more before its output files
      // are read below.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "mqtt-agent did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

std::string Banner() {
  return std::string("Version : ") + entry::kVersion + "\nCommit  : " + entry::kCommit + "\nBuilt   : " +
         entry::kBuildDate + "\n";
}

// One run and its expected outcome. A `stopped` that ends with a newline must equal the whole
// message; without the newline it is only the start of it, for lines that end in a reason worded
// by the system.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int code;
  std::string out;      // all of standard output
  std::string stopped;  // the message of a stamped line on standard error; empty: no such line
};

// Refusals at start-up, each with its one line; `taken` is an address another socket listens on.
std::vector<Case> Refusals(const std::string& taken) {
  // The two texts tell how far start-up got. A bad broker or root topic is refused with only the
  // banner printed, while TLS files, the metrics address and the store folder fail after the two
  // settled lines. Those later cases set neither broker nor root topic, hence the defaults in
  // `settled`.
  const std::string banner = Banner();
  const std::string settled = banner + "Broker URL : 127.0.0.1:1883\nRoot topic : /device\n";
  // The /proc paths fail for every user, root included: /proc/version is a regular file, and no
  // directory can be made under /proc. File permissions would not stop a test run as root.
  return {
      {"no configuration", {}, {}, 1, banner, "agent configuration error: missing agent id\n"},
      {"empty broker", {"--id", "a", "--token", "t", "--broker="}, {}, 1, banner,
       "you must provide a MQTT broker address\n"},
      {"root topic with a space", {"--root-topic", "/my topic"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1, banner,
       "invalid root-topic\n"},
      {"root topic from the environment", {}, {"GENERIC_ID=a", "GENERIC_TOKEN=t", "GENERIC_ROOT-TOPIC=/my topic"}, 1,
       banner, "invalid root-topic\n"},
      // Refused at start rather than retried for ever, each with one line naming the key.
      {"broker port not a number", {"--broker", "127.0.0.1:abc"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1, banner,
       "invalid broker \"127.0.0.1:abc\": the port must be a number from 1 to 65535\n"},
      {"broker scheme the library lacks", {"--broker", "ws://b:80"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1, banner,
       "invalid broker \"ws://b:80\": the scheme ws:// is not supported (tcp://, ssl://, mqtt:// or mqtts://)\n"},
      {"root topic with a wildcard", {}, {"GENERIC_ID=a", "GENERIC_TOKEN=t", "GENERIC_ROOT_TOPIC=dev#"}, 1, banner,
       "invalid root-topic \"dev#\": a wildcard (+ or #) cannot be part of it\n"},
      {"client certificate without broker-ca", {"--client-cert", "/c.pem", "--client-key", "/k.pem"},
       {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1, banner,
       "client-cert is set without broker-ca: client certificates are used only over TLS, which broker-ca turns on\n"},
      {"client certificate without its key", {"--broker-ca", "/ca.pem", "--client-cert", "/c.pem"},
       {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1, banner, "client-cert is set without client-key\n"},
      {"gateway CA that cannot be read", {"--gateway-ca", "/nonexistent/ca.pem"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1,
       settled, "error loading gateway TLS files: open /nonexistent/ca.pem: No such file or directory\n"},
      {"broker CA that cannot be read", {"--broker-ca", "/nonexistent/ca.pem"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1,
       settled, "error loading broker TLS files: open /nonexistent/ca.pem: No such file or directory\n"},
      {"metrics address taken", {"--metrics-address", taken}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1, settled,
       "error starting metrics endpoint: cannot listen on " + taken},
      {"store folder that is a file", {"--store-dir", "/proc/version"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"}, 1,
       settled, "store-dir /proc/version is not a directory\n"},
      {"store folder that cannot be made", {"--store-dir", "/proc/no-such/store"}, {"GENERIC_ID=a", "GENERIC_TOKEN=t"},
       1, settled, "store-dir /proc/no-such/store cannot be created: "},
  };
}

void ExpectOutcome(const Case& c, const Result& r) {
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.out, c.out);
  if (c.stopped.empty()) {
    // A case without a message demands a wholly empty standard error, not merely the absence of a
    // stamped line.
    EXPECT_EQ(r.err, "");
  } else if (c.stopped.ends_with("\n")) {
    EXPECT_EQ(support::StampedMessage(r.err), c.stopped);
  } else {  // the rest of the line is the system's reason
    EXPECT_TRUE(support::StampedMessage(r.err).starts_with(c.stopped)) << r.err;
  }
}

TEST(MqttAgentBinary, ExitStatusesAndMessages) {
  // The listener has to live until the last case has run, because the metrics case relies on its
  // address still being in use.
  support::SilentListener taken;
  ASSERT_TRUE(taken.Listening());
  auto cases = Refusals(taken.Address());
  // The version case stays out of Refusals, since the next test adds --check-config to every case
  // there and expects each to be refused.
  cases.insert(cases.begin(), {"version without any configuration", {"--version"}, {}, 0, Banner(), ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(c, RunBinary(c.args, c.env));
  }
}

// --check-config refuses what start-up refuses, with the same line and status, and otherwise
// prints the configuration in effect without its secrets and without connecting anywhere.
TEST(MqttAgentBinary, CheckConfigRefusesWhatStartUpRefuses) {
  support::SilentListener taken;
  ASSERT_TRUE(taken.Listening());
  // Each case is taken by value so that its arguments can grow. The expected outcome is left as it
  // was, so the check must get as far as the late failures too: unreadable CA files, the taken
  // metrics address and the unusable store folder.
  for (auto c : Refusals(taken.Address())) {
    SCOPED_TRACE(c.name);
    c.args.push_back("--check-config");
    ExpectOutcome(c, RunBinary(c.args, c.env));
  }
}

TEST(MqttAgentBinary, CheckConfigPrintsTheConfigurationMaskedAndConnectsNowhere) {
  // Both peers listen and count whoever comes.
  int gatewayPort = 0, brokerPort = 0;
  // The kernel completes connections to a listening socket without any accept call, so nobody has
  // to serve these two while the binary runs; a visitor simply stays queued.
  const int gateway = support::ListenLoopback(8, gatewayPort), broker = support::ListenLoopback(8, brokerPort);
  ASSERT_GE(gateway, 0);
  ASSERT_GE(broker, 0);
  support::TempDir dir;
  {
    // The inner block closes the stream, which flushes the file before the binary reads it.
    std::ofstream f(dir.path() + "/agent.yaml");
    f << "id: from-file\nroot-topic: /plant\nmemory-budget: 1048576\ncontroller-id: ctl\ncontroller-secret: sesame-2\n";
  }
  const std::string gatewayAddress = "127.0.0.1:" + std::to_string(gatewayPort);
  const std::string brokerAddress = "127.0.0.1:" + std::to_string(brokerPort);
  // The settings are spread over file, options and environment, with one secret from the file and
  // two from the environment. All three secrets contain "sesame", so a single search below finds
  // whichever one leaks.
  auto r = RunBinary({"--check-config", "--config-file", dir.path() + "/agent.yaml", "--gateway", gatewayAddress,
                      "--broker", brokerAddress, "--broker-username", "plant user", "--metrics-address", "127.0.0.1:0"},
                     {"GENERIC_TOKEN=sesame-0", "GENERIC_BROKER_PASSWORD=sesame-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each text begins with a newline so that it matches only at the start of a line; without it,
  // "id: from-file" could also be found inside a longer key such as client-id. The gateway and
  // broker lines stop before the port, which differs from run to run. Keys set nowhere above, such
  // as request-window, show that defaults are printed too.
  for (const char* line : {"\nid: from-file\n", "\ntoken: \"********\"\n", "\ngateway: 127.0.0.1:", "\nbroker: 127.0.0.1:",
                           "\nbroker-username: \"plant user\"\n", "\nbroker-password: \"********\"\n",
                           "\ncontroller-id: ctl\n", "\ncontroller-secret: \"********\"\n", "\nroot-topic: /plant\n",
                           "\nmemory-budget: 1048576\n", "\nrequest-window: 256\n", "\ndebug: false\n",
                           "\nclient-id: \"\"  # random at every start\n", "\nbroker-ca: \"\"\n",
                           "\nConfiguration OK: the agent would start with it\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("sesame"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("check-config"), std::string::npos) << r.out;
  // The program has ended: whoever connected is in the backlog now.
  for (int fd : {gateway, broker}) {
    // Without O_NONBLOCK, accept would wait for ever in the expected case, where the queue is
    // empty; with it, the call returns -1 at once.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int c = accept(fd, nullptr, nullptr);
    EXPECT_LT(c, 0) << "the check connected to a peer";
    if (c >= 0) close(c);
    close(fd);
  }

  // Only the command line asks for a check: the service's environment cannot.
  auto started = RunBinary({"--id", "a", "--token", "t", "--broker="}, {"GENERIC_CHECK_CONFIG=true", "GENERIC_CHECK-CONFIG=true"});
  EXPECT_EQ(started.code, 1);
  EXPECT_EQ(support::StampedMessage(started.err), "you must provide a MQTT broker address\n");
}

TEST(MqttAgentBinary, UndeclaredOptionPrintsTheOptionList) {
  auto r = RunBinary({"--id", "a", "--unknown"}, {});
  // Status 2 marks a command line that cannot be parsed, as opposed to 1 for a configuration that
  // is refused. No banner is printed in this case.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("The following argument was not expected: --unknown\nUsage of mqtt-agent:\n")) << r.err;
  // This text belongs to one option's description, so it shows that the list itself follows the
  // heading.
  EXPECT_NE(r.err.find("enable MQTT client debug mode\n"), std::string::npos) << r.err;
}

}  // namespace
