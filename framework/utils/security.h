#pragma once
// Random tokens and the TLS client settings of a broker connection.

#include <memory>
#include <string>

#include "framework/utils/error.h"

namespace utils {

// `n` bytes from the OS's cryptographic source as 2n lower-case hex characters.
std::string RandToken(size_t n);

// Checked TLS client settings. The MQTT library reads the files itself, so the paths are kept;
// loading has already verified that they parse. Peer verification is always on.
struct TLSConfig {
  std::string ca_file;
  std::string cert_file;  // empty: no client certificate
  std::string key_file;
  int min_version = 0x0303;  // TLS 1.2
  int max_version = 0x0304;  // TLS 1.3
  bool verify_peer = true;
  int ca_certificates = 0;  // PEM certificates found in the CA file
};

// Fails with ErrMissingCA, a read error, ErrAppendingCertificate, or a key-pair error.
Result<std::shared_ptr<const TLSConfig>> LoadTLSFiles(const std::string& cacert, const std::string& clicert,
                                                      const std::string& clikey);

}  // namespace utils
