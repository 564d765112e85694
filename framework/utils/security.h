#pragma once
// Random tokens and the TLS client settings of a broker connection.

#include <memory>
#include <string>

#include "framework/utils/error.h"

namespace utils {

// `n` bytes from the OS's cryptographic source as 2n lower-case hex characters.
std::string RandToken(size_t n);

// TLS protocol versions as they appear on the wire.
inline constexpr int kTLS10 = 0x0301;
inline constexpr int kTLS11 = 0x0302;
inline constexpr int kTLS12 = 0x0303;
inline constexpr int kTLS13 = 0x0304;

// Checked TLS client settings. The MQTT library reads the files itself, so the paths are kept;
// loading has already verified that they parse. Peer verification is always on.
struct TLSConfig {
  std::string ca_file;
  std::string cert_file;  // empty: no client certificate
  std::string key_file;
  // Applied to the connection; a range the MQTT library cannot apply is refused when the
  // client is made.
  int min_version = kTLS12;
  int max_version = kTLS13;
  bool verify_peer = true;
  int ca_certificates = 0;  // PEM certificates found in the CA file
};

// Fails with ErrMissingCA, a read error naming the path (also for a directory),
// ErrAppendingCertificate, or a key-pair error. A key protected by a pass phrase is refused:
// nothing ever prompts for one.
Result<std::shared_ptr<const TLSConfig>> LoadTLSFiles(const std::string& cacert, const std::string& clicert,
                                                      const std::string& clikey);

}  // namespace utils
