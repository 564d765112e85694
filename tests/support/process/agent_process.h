#pragma once
// The mqtt-agent program, started from a test: its standard output and standard error go to files
// (one each, or one for both), read back at any time. Killed and reaped on destruction if still
// running, with its process group when it has one of its own.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace support {

// Built next to the tests.
inline std::string AgentBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mqtt-agent").string();
}

// Lines of `text` (without their newline) that contain `needle`.
inline int CountLines(const std::string& text, std::string_view needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

struct AgentProcessOptions {
  // Added to the caller's environment, from which every GENERIC_ variable is removed.
  std::map<std::string, std::string> env;
  // A process group of its own, so that anything it started can be found (GroupAlive).
  bool ownGroup = false;
  // Standard error into the standard output's file, in the order written.
  bool mergeErrors = false;
  // JOURNAL_STREAM names the standard output's file, as systemd names the journal's stream.
  bool journal = false;
};

class AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args, const AgentProcessOptions& opts = {}) {
    out_ = TempFile("out");
    if (!opts.mergeErrors) err_ = TempFile("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_TRUNC, 0600);
    if (opts.mergeErrors) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (opts.ownGroup) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::string bin = AgentBinary();
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).substr(0, 8) != "GENERIC_") envs.emplace_back(*e);
    }
    for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
    if (opts.journal) {
      struct stat st {};
      if (stat(out_.c_str(), &st) == 0) {
        envs.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
      }
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data()); rc != 0) {
      ADD_FAILURE() << "cannot start " << bin << ": " << rc;
      pid_ = -1;
    }
    if (opts.ownGroup) pgid_ = pid_;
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
    if (!err_.empty()) std::filesystem::remove(err_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  // How the program ended, once it did within `limit`.
  struct Exit {
    bool exited = false;  // false: ended by signal `signal`
    int code = 0;
    int signal = 0;
  };
  std::optional<Exit> WaitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return Exit{true, WEXITSTATUS(status), 0};
        return Exit{false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // The exit status once the program ended within `limit`; none when it did not end or was
  // ended by a signal.
  std::optional<int> ExitCode(std::chrono::milliseconds limit) {
    auto end = WaitExit(limit);
    if (!end || !end->exited) return std::nullopt;
    return end->code;
  }

  // Any process left in the program's own group (ownGroup).
  bool GroupAlive() const { return pgid_ > 0 && (kill(-pgid_, 0) == 0 || errno != ESRCH); }

  std::string Output() const { return Read(out_); }
  // Standard error, unless merged into Output.
  std::string Errors() const { return err_.empty() ? std::string() : Read(err_); }

  // Waits until `pred` holds on the standard output so far.
  bool WaitOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(Output())) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits until the standard output contains `text`.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds limit) const {
    return WaitOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
  }
  // Waits until at least `n` lines of the standard output contain `needle`.
  bool WaitLines(std::string_view needle, int n, std::chrono::milliseconds limit) const {
    return WaitOutput([&](const std::string& out) { return CountLines(out, needle) >= n; }, limit);
  }

 private:
  static std::string TempFile(const char* what) {
    std::string tmpl = std::string("/tmp/mqtt-agent-") + what + "-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    return tmpl;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace support
