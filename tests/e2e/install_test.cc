// cmake --install of this build into a temporary prefix: the two programs, the example
// configuration, which the installed agent reads, and the systemd unit, which names the installed
// files and keeps the token off the command line. A second install keeps an edited configuration.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Ran {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

// Runs a program to its end with standard output and error together.
Ran RunProgram(const std::vector<std::string>& args, const fs::path& dir) {
  Ran r;
  auto out = dir / "run-output.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 8) != "GENERIC_" && std::string_view(*e).substr(0, 8) != "DESTDIR=")
      envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.output = "cannot start " + args[0];
    return r;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.output = ReadFile(out);
  fs::remove(out);
  return r;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/install-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prefix_ = dir_ / "prefix";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Ran InstallNow() {
    return RunProgram({CMAKE_COMMAND, "--install", AGENT_BINARY_DIR, "--prefix", prefix_.string()}, dir_);
  }

  fs::path dir_;
  fs::path prefix_;
};

bool Executable(const fs::path& p) { return access(p.c_str(), X_OK) == 0; }

TEST_F(Install, GivesTheProgramsTheConfigurationAndTheUnit) {
  auto ran = InstallNow();
  ASSERT_EQ(ran.status, 0) << ran.output;

  auto agent = prefix_ / "bin/mqtt-agent";
  auto sim = prefix_ / "bin/gateway-sim";
  auto config = prefix_ / "etc/mqtt-agent/mqtt-agent.yaml";
  auto env = prefix_ / "etc/mqtt-agent/mqtt-agent.env";
  auto unit = prefix_ / "lib/systemd/system/mqtt-agent.service";
  EXPECT_TRUE(Executable(agent)) << ran.output;
  EXPECT_TRUE(Executable(sim)) << ran.output;
  ASSERT_TRUE(fs::is_regular_file(config)) << ran.output;
  ASSERT_TRUE(fs::is_regular_file(unit)) << ran.output;

  // The environment file holds the token: nobody but its owner may read it.
  ASSERT_TRUE(fs::is_regular_file(env)) << ran.output;
  struct stat st {};
  ASSERT_EQ(stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;

  // The installed agent reads the example configuration: with an id and a token given, the
  // only complaint left is the broker address emptied on purpose, after the file was loaded.
  auto loaded =
      RunProgram({agent.string(), "--config-file", config.string(), "--id", "a", "--token", "t", "--broker="}, dir_);
  EXPECT_EQ(loaded.status, 1) << loaded.output;
  EXPECT_NE(loaded.output.find("you must provide a MQTT broker address"), std::string::npos) << loaded.output;
  EXPECT_EQ(loaded.output.find("error loading config file"), std::string::npos) << loaded.output;
  // Without an id the example refuses to start, so an unedited install does not run.
  auto unedited = RunProgram({agent.string(), "--config-file", config.string()}, dir_);
  EXPECT_EQ(unedited.status, 1) << unedited.output;
  EXPECT_NE(unedited.output.find("agent configuration error: missing agent id"), std::string::npos) << unedited.output;
  EXPECT_EQ(RunProgram({sim.string(), "--help"}, dir_).status, 0);

  auto text = ReadFile(unit);
  EXPECT_NE(text.find("\nExecStart=" + agent.string() + " --config-file " + config.string() + "\n"), std::string::npos)
      << text;
  // The check before each start reads the same file, and refuses what the start would.
  EXPECT_NE(text.find("\nExecStartPre=-" + agent.string() + " --check-config --config-file " + config.string() + "\n"),
            std::string::npos)
      << text;
  auto checked = RunProgram({agent.string(), "--check-config", "--config-file", config.string()}, dir_);
  EXPECT_EQ(checked.status, 1) << checked.output;
  EXPECT_NE(checked.output.find("agent configuration error: missing agent id"), std::string::npos) << checked.output;
  // The monitoring files beside the program.
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/mqtt-agent/mqtt-agent-alerts.yml"));
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/mqtt-agent/mqtt-agent-dashboard.json"));
  EXPECT_NE(text.find("\nEnvironmentFile=-" + env.string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("--token"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDynamicUser=yes\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nUser=root"), std::string::npos) << text;
  // Status 0 also follows a refusal by the gateway: restarts come after a pause.
  EXPECT_NE(text.find("\nRestart=always\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRestartSec=30s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRestartPreventExitStatus=1 2\n"), std::string::npos) << text;
  // Readiness and the watchdog come from the agent itself.
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nWatchdogSec="), std::string::npos) << text;
  if (Executable("/usr/bin/systemd-analyze")) {
    auto verify = RunProgram({"/usr/bin/systemd-analyze", "verify", unit.string()}, dir_);
    EXPECT_EQ(verify.status, 0) << verify.output;
    // The confinement scores 3.0 or better (the threshold is in tenths).
    auto security =
        RunProgram({"/usr/bin/systemd-analyze", "security", "--offline=true", "--threshold=30", unit.string()}, dir_);
    EXPECT_EQ(security.status, 0) << security.output;
  }

  // The template: the same unit, one configuration and environment file per instance.
  auto tmpl = ReadFile(prefix_ / "lib/systemd/system/mqtt-agent@.service");
  const std::string confdir = (prefix_ / "etc/mqtt-agent").string();
  EXPECT_NE(tmpl.find("\nExecStart=" + agent.string() + " --config-file " + confdir + "/%i.yaml\n"), std::string::npos)
      << tmpl;
  EXPECT_NE(tmpl.find("\nEnvironmentFile=-" + confdir + "/%i.env\n"), std::string::npos) << tmpl;
  auto same = text;
  for (auto [from, to] : {std::pair{std::string("mqtt-agent.yaml"), std::string("%i.yaml")},
                          std::pair{std::string("mqtt-agent.env"), std::string("%i.env")}}) {
    for (size_t at = same.find(from); at != std::string::npos; at = same.find(from, at + to.size())) {
      same.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(tmpl, same) << "nothing else differs";
}

TEST_F(Install, KeepsAnEditedConfigurationOnReinstall) {
  ASSERT_EQ(InstallNow().status, 0);
  auto config = prefix_ / "etc/mqtt-agent/mqtt-agent.yaml";
  auto env = prefix_ / "etc/mqtt-agent/mqtt-agent.env";
  std::ofstream(config) << "id: edited\n";
  std::ofstream(env) << "GENERIC_TOKEN=kept\n";
  auto again = InstallNow();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(ReadFile(config), "id: edited\n");
  EXPECT_EQ(ReadFile(env), "GENERIC_TOKEN=kept\n");
  EXPECT_TRUE(Executable(prefix_ / "bin/mqtt-agent"));
}

}  // namespace
