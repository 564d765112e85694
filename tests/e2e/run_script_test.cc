// scripts/run as a new user runs it, on the binaries of this build: the sample device's road
// through a real broker, the agent and the gateway simulator, and nothing left running
// afterwards, whether the demo ends by itself or is interrupted as Ctrl-C does.

#include <fcntl.h>
#include <gtest/gtest.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The pids of the processes of session `sid`, other than `except`.
std::vector<pid_t> SessionMembers(pid_t sid, pid_t except) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = ReadFile(e.path() / "stat");
    // pid (comm) state ppid pgrp session ...; comm may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    pid_t pid = std::stoi(name);
    if (session == sid && pid != except && state != 'Z') out.push_back(pid);
  }
  return out;
}

std::string Describe(const std::vector<pid_t>& pids) {
  std::string s;
  for (pid_t p : pids)
    s += std::to_string(p) + " " + ReadFile(fs::path("/proc") / std::to_string(p) / "cmdline") + "; ";
  return s;
}

// scripts/run in a session of its own, so that everything it starts can be found afterwards.
// With `interactive`, the demo stays up after the device's sequence and reads commands from a
// pipe that the test writes to (Input) and closes (CloseInput).
class RunScript {
 public:
  explicit RunScript(bool interactive = false) {
    char tmpl[] = "/tmp/run-script-test-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    out_ = dir_ / "out.txt";
    fs::create_directories(dir_ / "tmp");
    int in[2] = {-1, -1};
    if (interactive && pipe2(in, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (interactive) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string script = std::string(AGENT_SOURCE_DIR) + "/scripts/run";
    std::vector<std::string> args = {"/bin/bash", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The caller's environment (sanitizer settings reach the demo's programs) without settings
    // meant for the agent or the script.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("GENERIC_") && !v.starts_with("RUN_") && !v.starts_with("TMPDIR=")) env.emplace_back(v);
    }
    env.push_back("RUN_BIN_DIR=" + BinDir().string());
    env.push_back(interactive ? "RUN_ONCE=0" : "RUN_ONCE=1");
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()); rc != 0) {
      ADD_FAILURE() << "cannot start " << script << ": " << rc;
      pid_ = -1;
    }
    sid_ = pid_;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (interactive) {
      close(in[0]);
      input_ = in[1];
    }
  }

  // Whatever is still running of the session is killed by pid, so a failing test leaves
  // nothing behind either.
  ~RunScript() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (sid_ > 0) {
      for (pid_t p : SessionMembers(sid_, -1)) kill(p, SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool Started() const { return pid_ > 0; }
  bool Input(const std::string& line) const {
    std::string l = line + "\n";
    return write(input_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Ctrl-D in a terminal.
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // Ctrl-C in a terminal: SIGINT to the whole foreground process group.
  void Interrupt() const { kill(-sid_, SIGINT); }

  std::optional<int> WaitExit(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (pid_ > 0 && Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return -WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool WaitOutput(const std::string& text, std::chrono::seconds limit) const {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Output() const { return ReadFile(out_); }
  // Processes of the script's session still running; they get a moment to finish exiting.
  std::vector<pid_t> Leftovers() const {
    auto until = Clock::now() + 2s;
    auto left = SessionMembers(sid_, -1);
    while (!left.empty() && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      left = SessionMembers(sid_, -1);
    }
    return left;
  }
  // Files the script left in its temporary folder.
  size_t TempEntries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator()));
  }

 private:
  fs::path dir_;
  fs::path out_;
  pid_t pid_ = -1;
  pid_t sid_ = -1;
  int input_ = -1;
};

// A line that begins with the first piece, holds the middle ones in order and ends with the
// last ("" to leave its end open); one piece: the whole line.
bool HasLine(const std::string& out, const std::vector<std::string>& pieces) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (pieces.size() == 1) {
      if (line == pieces.front()) return true;
      continue;
    }
    if (!line.starts_with(pieces.front()) || !line.ends_with(pieces.back())) continue;
    size_t at = pieces.front().size();
    bool all = true;
    for (size_t i = 1; i + 1 < pieces.size() && all; ++i) {
      at = line.find(pieces[i], at);
      all = at != std::string::npos;
      if (all) at += pieces[i].size();
    }
    if (all && at + pieces.back().size() <= line.size()) return true;
  }
  return false;
}

// A run of 32 lower-case hexadecimal digits: the demo's token as it is generated.
bool HasToken(const std::string& out) {
  size_t run = 0;
  for (char c : out) {
    run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

// Sanitized programs start and answer slowly; the demo's own waits are 30 s per step.
constexpr auto kRunLimit = 180s;

TEST(RunScript, DemoCarriesTheSampleDeviceToTheGatewayAndBackThenStopsEverything) {
  RunScript run;
  ASSERT_TRUE(run.Started());
  auto code = run.WaitExit(kRunLimit);
  auto out = run.Output();
  ASSERT_TRUE(code.has_value()) << "still running after " << kRunLimit.count() << " s:\n" << out;
  EXPECT_EQ(*code, 0) << out;

  // The device's three messages, each with its three values, reached the gateway.
  for (const auto& [temperature, humidity] :
       std::vector<std::pair<std::string, std::string>>{{"21.5", "40"}, {"21.7", "41"}, {"21.9", "41.5"}}) {
    EXPECT_TRUE(HasLine(out, {"gateway| value thing=1 property=temperature kind=READ ", " value=" + temperature}))
        << temperature << "\n"
        << out;
    EXPECT_TRUE(HasLine(out, {"gateway| value thing=1 property=humidity kind=READ ", " value=" + humidity}))
        << humidity << "\n"
        << out;
  }
  EXPECT_TRUE(HasLine(out, {"gateway| value thing=1 property=setpoint kind=READ ", " value=20"})) << out;
  EXPECT_TRUE(HasLine(out, {"gateway| request sync type=CREATE_THING ", "\"identifier\":\"sensor-1\"", ""})) << out;
  EXPECT_TRUE(HasLine(out, {"gateway| event thing=1 name=state ", "\"online\"", ""})) << out;
  // The gateway's write and configuration reached the device, and were confirmed.
  EXPECT_TRUE(HasLine(out, {"device | received /device/sensor-1/write {\"setpoint\":22.5}"})) << out;
  EXPECT_TRUE(HasLine(out, {"gateway| value thing=1 property=setpoint kind=WROTE ", " value=22.5"})) << out;
  EXPECT_TRUE(HasLine(out, {"device | received /device/sensor-1/config {", "\"identifier\":\"sensor-1\"", "}"})) << out;
  EXPECT_TRUE(HasLine(out, {"gateway| action-response thing=1 action=manual_configuration ", "status=SUCCESS", ""}))
      << out;
  // What the device sent while the simulator was restarting reached the new one afterwards.
  for (const char* humidity : {"50", "51", "52"}) {
    EXPECT_TRUE(HasLine(out, {"gateway| value thing=1 property=humidity kind=READ ", std::string(" value=") + humidity}))
        << out;
  }
  EXPECT_NE(out.find("demo   | the three values sent while the gateway was away reached it"), std::string::npos) << out;
  // The last will took the thing offline after it had been online.
  auto online = out.find("\"status\":\"online\"");
  ASSERT_NE(online, std::string::npos) << out;
  EXPECT_NE(out.find("\"status\":\"offline\"", online), std::string::npos) << out;
  // The agent ended on the script's SIGTERM.
  EXPECT_TRUE(HasLine(out, {"agent  | ", "\tinfo\tExiting"})) << out;
  // The generated token is not shown: only masked, at the agent and at the gateway.
  EXPECT_FALSE(HasToken(out)) << out;
  EXPECT_TRUE(HasLine(out, {"gateway| stream 1 opened metadata=", "\"token\":\"***\"", ""})) << out;

  auto left = run.Leftovers();
  EXPECT_TRUE(left.empty()) << "left running: " << Describe(left);
  EXPECT_EQ(run.TempEntries(), 0u);
}

// Staying up after the sequence, the demo passes typed lines to the gateway simulator; Ctrl-C
// and the end of input both stop everything with status 0.
TEST(RunScript, InteractiveDemoTakesGatewayCommandsUntilCtrlCOrEndOfInput) {
  struct Case {
    const char* name;
    bool interrupt;  // SIGINT to the process group, else end of input
  };
  for (const Case& c : {Case{"ctrl-c", true}, Case{"end of input", false}}) {
    SCOPED_TRACE(c.name);
    RunScript run(/*interactive=*/true);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitOutput("Ctrl-C (or Ctrl-D) stops everything.", kRunLimit)) << run.Output();
    ASSERT_TRUE(run.Input("write 1 setpoint 18"));
    EXPECT_TRUE(run.WaitOutput("device | received /device/sensor-1/write {\"setpoint\":18}", 60s)) << run.Output();
    if (c.interrupt) {
      run.Interrupt();
    } else {
      run.CloseInput();
    }
    auto code = run.WaitExit(60s);
    auto out = run.Output();
    ASSERT_TRUE(code.has_value()) << "still running 60 s later:\n" << out;
    EXPECT_EQ(*code, 0) << out;
    EXPECT_TRUE(HasLine(out, {"agent  | ", "\tinfo\tExiting"})) << out;
    auto left = run.Leftovers();
    EXPECT_TRUE(left.empty()) << "left running: " << Describe(left);
    EXPECT_EQ(run.TempEntries(), 0u);
  }
}

}  // namespace
