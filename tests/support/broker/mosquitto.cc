/*
 * Runs a real broker as a child process inside its own temporary directory. Start prepares the
 * certificates, password file and configuration there with command line tools, then hands over to
 * Launch, which forks the broker and waits for its port. The process id is the shared state: it is
 * positive while there is a child to signal and reap, and -1 once that child has been waited for.
 * Restart reuses the same directory, port and configuration, and destruction stops the process
 * before deleting the files.
 */
#include "tests/support/broker/mosquitto.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An absolute path, because Launch uses execve, which does not search PATH; the tools started by
// Run are looked up there.
constexpr const char* kBroker = "/usr/sbin/mosquitto";


// Runs a program to completion with its output in `log`; error unless it exits with 0.
utils::Error Run(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending lets several runs share one log. Standard error is duplicated from descriptor 1
  // afterwards, so this action has to come first.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) return utils::Errorf("spawn {}: {}", argv[0], std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code, so WIFEXITED is tested before the code is read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return utils::Errorf("{} failed: {}", argv[0], ReadAll(log));
  }
  return {};
}

utils::Error Openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return Run(args, dir + "/openssl.log");
}

utils::Error MakeTLSFiles(const std::string& dir, TLSFiles& f) {
  // The order matters: "ca" must exist before the server and client certificates can be signed
  // with it. The paths in `f` are filled in only after all four certificates succeed.
  if (auto e = MakeCert(dir, "ca", "Test CA", "", "")) return e;
  if (auto e = MakeCert(dir, "other-ca", "Other CA", "", "")) return e;
  if (auto e = MakeCert(dir, "server", "localhost", "ca",
                        "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")) {
    return e;
  }
  if (auto e = MakeCert(dir, "client", "test-client", "ca",
                        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n")) {
    return e;
  }
  f.ca_file = dir + "/ca.crt";
  f.other_ca_file = dir + "/other-ca.crt";
  f.server_cert = dir + "/server.crt";
  f.server_key = dir + "/server.key";
  f.client_cert = dir + "/client.crt";
  f.client_key = dir + "/client.key";
  return {};
}

}  // namespace

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  // For a missing or empty file no characters are inserted, which only sets a fail flag on ss, and
  // the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

utils::Error MakeCert(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ca,
                      const std::string& ext) {
  std::string key = dir + "/" + name + ".key";
  std::string crt = dir + "/" + name + ".crt";
  if (ca.empty()) {
    return Openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + cn});
  }
  std::string csr = dir + "/" + name + ".csr";
  std::string extfile = dir + "/" + name + ".ext";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(extfile) << ext;
  if (auto e = Openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                             key, "-out", csr, "-subj", "/CN=" + cn})) {
    return e;
  }
  return Openssl(dir, {"x509", "-req", "-in", csr, "-CA", dir + "/" + ca + ".crt", "-CAkey", dir + "/" + ca + ".key",
                       "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", extfile});
}

utils::Result<std::unique_ptr<Mosquitto>> Mosquitto::Start(MosquittoOptions options) {
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys the object, which also removes the directory once dir_ is set.
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/mosquitto-test-XXXXXX";
  if (!mkdtemp(tmpl)) return utils::Fail(utils::Errorf("mkdtemp: {}", std::strerror(errno)));
  m->dir_ = tmpl;
  m->config_ = m->dir_ + "/mosquitto.conf";
  m->log_ = m->dir_ + "/mosquitto.log";
  if (options.tls) {
    if (auto e = MakeTLSFiles(m->dir_, m->tls_)) return utils::Fail(e);
  }
  if (options.tls && options.tls_1_1_only) {
    // The broker's own setting is only a lowest version; the highest comes from OpenSSL's
    // configuration. TLS 1.1 also needs the lowest security level.
    m->openssl_conf_ = m->dir_ + "/openssl.cnf";
    std::ofstream(m->openssl_conf_) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                                       "[tls]\nMaxProtocol = TLSv1.1\nCipherString = DEFAULT:@SECLEVEL=0\n";
  }
  const std::string passwords = m->dir_ + "/passwords";
  for (const auto& [user, password] : options.users) {
    std::vector<std::string> args = {"mosquitto_passwd", "-b", passwords, user, password};
    // The -c option creates the file and would overwrite an existing one, so only the first user
    // gets it. With two users the first call is "mosquitto_passwd -c -b ..." and the second
    // "mosquitto_passwd -b ...", which adds to the file.
    if (!std::filesystem::exists(passwords)) args.insert(args.begin() + 1, "-c");
    if (auto e = Run(args, m->dir_ + "/passwd.log")) return utils::Fail(e);
  }
  utils::Error last;
  // Another process may take the port between picking and binding it: pick again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m->port_ = FreePort();
    // Rewritten on each attempt because the port changes.
    std::ofstream conf(m->config_, std::ios::trunc);
    conf << "listener " << m->port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (options.users.empty() ? "true" : "false") << "\n"
         << "persistence false\n"
         << "log_dest file " << m->log_ << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "connection_messages true\n";
    // As root the broker would switch to its own user and lose access to these files.
    if (geteuid() == 0) conf << "user root\n";
    if (options.tls) {
      conf << "cafile " << m->tls_.ca_file << "\n"
           << "certfile " << m->tls_.server_cert << "\n"
           << "keyfile " << m->tls_.server_key << "\n"
           << "require_certificate " << (options.require_certificate ? "true" : "false") << "\n";
      if (options.tls_1_1_only) conf << "tls_version tlsv1.1\n";
    }
    if (!options.users.empty()) conf << "password_file " << passwords << "\n";
    conf << options.extra_config << "\n";
    // Closed explicitly so that the whole configuration is on disk before the broker reads it.
    conf.close();
    // A failed Launch leaves no child behind, so the next attempt can start cleanly. Any failure
    // is retried, not just a taken port, and the last error is the one returned.
    last = m->Launch();
    if (!last) return m;
  }
  return utils::Fail(last);
}

Mosquitto::~Mosquitto() {
  Stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor. dir_ is
  // empty if mkdtemp failed.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Mosquitto::Address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Mosquitto::LocalhostAddress() const { return "localhost:" + std::to_string(port_); }
std::string Mosquitto::Log() const { return ReadAll(log_); }

utils::Error Mosquitto::Launch() {
  std::string out = dir_ + "/stdout.log";
  const char* argv[] = {kBroker, "-c", config_.c_str(), nullptr};
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // An inherited OPENSSL_CONF is dropped when the broker has its own, so that the environment
    // does not hold two values for it.
    if (!openssl_conf_.empty() && std::string_view(*e).starts_with("OPENSSL_CONF=")) continue;
    env_text.emplace_back(*e);
  }
  if (!openssl_conf_.empty()) env_text.push_back("OPENSSL_CONF=" + openssl_conf_);
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, since growing the vector could move the
  // strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return utils::Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The broker dies with the thread that started it,
    // so that a test process that aborts leaves no broker behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come. The changed parent
    // id reveals this, and the child exits.
    if (getppid() != parent) _exit(127);
    // The close-on-exec flag applies to this descriptor only; the copies made by dup2 stay open in
    // the broker.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execve(kBroker, const_cast<char**>(argv), env.data());
    // Reached only if execve failed. The parent sees it as an exit in WaitUntilAccepting.
    _exit(127);
  }
  pid_ = pid;
  paused_ = false;
  return WaitUntilAccepting();
}

utils::Error Mosquitto::WaitUntilAccepting() {
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    int status = 0;
    // Checked before probing the port, because a successful connection does not show whose
    // listener answered. This call also reaps the child, hence the reset of pid_.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return utils::Errorf("mosquitto exited at start: {}{}", ReadAll(dir_ + "/stdout.log"), ReadAll(log_));
    }
    if (Accepts(port_)) return {};
    std::this_thread::sleep_for(10ms);
  }
  Kill();
  return utils::Errorf("mosquitto did not accept on port {} within 10 s", port_);
}

void Mosquitto::Stop() {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this a paused
  // broker would use up the whole grace period.
  if (paused_) Resume();
  kill(pid_, SIGTERM);
  auto until = Clock::now() + 5s;
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child is still running.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

void Mosquitto::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a stopped process, so no Resume is needed and paused_ is simply cleared
  // below.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  paused_ = false;
}

utils::Error Mosquitto::Restart() {
  Stop();
  // The old listening socket may linger for a moment: try again until the port is ours.
  utils::Error last;
  auto until = Clock::now() + 10s;
  // The deadline is checked only after an attempt, so there is at least one. An attempt begun just
  // before the deadline can still take its own 10 s, making nearly 20 s in total.
  do {
    last = Launch();
    if (!last) return {};
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < until);
  return last;
}

void Mosquitto::Pause() {
  if (pid_ > 0 && !paused_) {
    kill(pid_, SIGSTOP);
    paused_ = true;
    // The signal takes effect asynchronously: on a busy machine the broker could still answer
    // what the test sends next. Returns once the kernel shows it stopped (bounded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // Reopened on each round, because the text is a snapshot taken when it is read.
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The state follows the command name in parentheses.
      const auto close = text.rfind(')');
      // In "123 (mosquitto) T 1" the last ')' is at index 14 and the state at 16. Searching from
      // the end copes with a command name that contains ')' itself.
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void Mosquitto::Resume() {
  if (pid_ > 0 && paused_) {
    kill(pid_, SIGCONT);
    paused_ = false;
  }
}

}  // namespace support
