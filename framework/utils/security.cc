/*
 * Makes random hex tokens and checks TLS client files before a connection uses them. LoadTLSFiles
 * parses the CA file, then the client certificate and key, and checks that those two belong
 * together. The parsed objects are freed again: the result carries just the paths and the CA
 * count. OpenSSL reports failures through a per-thread error queue, so the code here empties it
 * after using or ignoring an error.
 */
#include "framework/utils/security.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/constants/errors.h"
#include "framework/utils/files.h"

namespace utils {
namespace {

std::string OpenSslError(const std::string& what) {
  // Takes the oldest queued error and discards the rest, so that they cannot show up in a later,
  // unrelated message. With nothing queued the text is returned alone.
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code ? what + ": " + buf : what;
}

// Stands in for OpenSSL's default pass-phrase callback, which would prompt on the terminal and
// block a service; `asked` records that a pass phrase was wanted.
int RefusePassPhrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative length makes the PEM read fail, which the callers see as a null result.
  return -1;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

}  // namespace

std::string RandToken(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    // May return fewer bytes than asked or be interrupted by a signal, so the loop continues from
    // what it has got.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // getrandom is always there on supported kernels; fall back to OpenSSL's CSPRNG.
      if (RAND_bytes(bytes.data() + got, static_cast<int>(n - got)) != 1) std::abort();
      break;
    }
    got += static_cast<size_t>(r);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes \"3f\".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
}

Result<std::shared_ptr<const TLSConfig>> LoadTLSFiles(const std::string& cacert, const std::string& clicert,
                                                      const std::string& clikey) {
  if (cacert.empty()) return Fail(constants::ErrMissingCA);
  auto cfg = std::make_shared<TLSConfig>();
  auto ca = ReadFile(cacert);
  if (!ca) return Fail(ca.error());
  {
    // The BIO reads from the string's memory without copying it, so ca must outlive bio.
    BioPtr bio(BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size())));
    bool asked = false;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, RefusePassPhrase, &asked)) {
      ++cfg->ca_certificates;
      X509_free(x);
    }
    // Running out of certificates is itself queued as an error, and it is the normal way for the
    // loop to end.
    ERR_clear_error();
  }
  if (cfg->ca_certificates == 0) return Fail(constants::ErrAppendingCertificate);
  cfg->ca_file = cacert;

  if (!clicert.empty() && !clikey.empty()) {
    auto cert = ReadFile(clicert);
    if (!cert) return Fail(cert.error());
    auto key = ReadFile(clikey);
    if (!key) return Fail(key.error());
    BioPtr cbio(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())));
    bool asked = false;
    X509* x = PEM_read_bio_X509(cbio.get(), nullptr, RefusePassPhrase, &asked);
    if (!x) return Fail(Error::New(OpenSslError("tls: failed to find any PEM data in certificate input")));
    BioPtr kbio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kbio.get(), nullptr, RefusePassPhrase, &asked);
    if (!pkey) {
      X509_free(x);
      // Tells an encrypted key from one that does not parse, as both come back null.
      if (asked) {
        // This message does not use the queued error, which would otherwise linger for the next
        // OpenSSL call on this thread.
        ERR_clear_error();
        return Fail(Errorf("tls: client key {} is protected by a pass phrase, which is not supported: "
                           "give a key without one",
                           clikey));
      }
      return Fail(Error::New(OpenSslError("tls: failed to find any PEM data in key input")));
    }
    // The outcome is kept so that both objects are freed on either path; a mismatch leaves its
    // reason in the queue for OpenSslError.
    bool match = X509_check_private_key(x, pkey) == 1;
    EVP_PKEY_free(pkey);
    X509_free(x);
    if (!match) return Fail(Error::New(OpenSslError("tls: private key does not match public key")));
    // Recorded once the pair has matched, so a filled cert_file comes with its checked key_file.
    cfg->cert_file = clicert;
    cfg->key_file = clikey;
  }
  return std::shared_ptr<const TLSConfig>(std::move(cfg));
}

}  // namespace utils
