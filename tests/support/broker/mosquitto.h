#pragma once
// A real broker for tests: Debian's /usr/sbin/mosquitto on a free loopback port with a generated
// configuration, stopped by its pid. Optionally a TLS listener with generated certificates.
// The broker is killed when the thread that started (or restarted) it ends, so start it from the
// test's own thread.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "framework/utils/error.h"
#include "tests/support/net/loopback.h"

namespace support {

// The whole file, or what could be read of it (a log for a failure message).
std::string ReadAll(const std::string& path);

// Certificates made with the openssl command line for one broker.
struct TLSFiles {
  std::string ca_file;        // the CA that signed the server and client certificates
  std::string server_cert;    // subjectAltName DNS:localhost only
  std::string server_key;
  std::string client_cert;    // signed by ca_file
  std::string client_key;
  std::string other_ca_file;  // an unrelated CA
};

struct MosquittoOptions {
  bool tls = false;
  bool require_certificate = false;  // with tls: clients must present a certificate
  // with tls: the broker speaks TLS 1.1 and nothing newer (its TLS library is configured so)
  bool tls_1_1_only = false;
  std::string extra_config;  // appended to the generated configuration
  // Not empty: clients must log in with one of these user names and its password.
  std::map<std::string, std::string> users = {};
};

class Mosquitto {
 public:
  // Starts the broker and waits until its port accepts connections.
  static utils::Result<std::unique_ptr<Mosquitto>> Start(MosquittoOptions options = {});
  ~Mosquitto();  // stops the broker and removes its files
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port" and "localhost:port".
  std::string Address() const;
  std::string LocalhostAddress() const;
  const TLSFiles& TLS() const { return tls_; }
  // The broker's log so far.
  std::string Log() const;

  // SIGTERM, then SIGKILL after 5 s; waits for the process. No-op when not running.
  void Stop();
  // SIGKILL at once, as a crash would.
  void Kill();
  // Starts again on the same port (after Stop or Kill, or stopping it first).
  utils::Error Restart();
  // SIGSTOP / SIGCONT: the broker keeps its connections but answers nothing.
  // SIGSTOP; returns once the broker is stopped.
  void Pause();
  void Resume();
  bool Running() const { return pid_ > 0; }

 private:
  Mosquitto() = default;
  utils::Error Launch();
  utils::Error WaitUntilAccepting();

  std::string dir_;
  std::string config_;
  std::string log_;
  std::string openssl_conf_;  // empty: the system's
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
  TLSFiles tls_;
};

// Writes <dir>/<name>.key and <dir>/<name>.crt with the openssl command line: an EC key and a
// certificate for `cn`, signed by <dir>/<ca>.crt and .key (self-signed when `ca` is empty), with
// the extensions in `ext` (openssl extension file lines, such as "subjectAltName=DNS:localhost").
utils::Error MakeCert(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ca,
                      const std::string& ext);

}  // namespace support
