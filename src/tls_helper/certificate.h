// Client certificates for outbound TLS: a keystore (PKCS #12, or PEM / DER
// files) turned into a certificate and its key, kept in a value that is
// replaced atomically on reload; and a PEM certificate/key pair.
//
// Java's JCEKS and JKS keystores are recognised but not read (their key
// protection is Java's own); converting them to PKCS #12 with the JDK's
// keytool is the way to use them.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tls_helper {

struct Error {
  std::string message;
};

struct CertAndKey {
  std::shared_ptr<X509> leaf;                // the first certificate
  std::vector<std::shared_ptr<X509>> chain;  // the certificates after it
  std::shared_ptr<EVP_PKEY> key;             // matches `leaf`
};

class Certificate {
 public:
  Certificate(std::string keystorePath, std::string keystorePass);
  // Reads the keystore again; on success the new pair replaces the cached
  // one atomically, on failure the cached pair stays.
  std::optional<Error> Reload();
  // The current pair (null before the first successful load).
  std::shared_ptr<const CertAndKey> Get() const { return cached_.load(); }

 private:
  std::string keystorePath_;
  std::string keystorePass_;
  std::atomic<std::shared_ptr<const CertAndKey>> cached_;
};

// Makes a Certificate and loads it once; a load error makes none.
std::optional<Error> BuildCertificate(const std::string& keystorePath,
                                      const std::string& keystorePass,
                                      std::shared_ptr<Certificate>& out);

// Parses keystore bytes (PKCS #12, PEM with certificates and a key — an
// encrypted key is opened with `password` —, or DER) into a pair.
std::optional<Error> ParseKeystore(const std::string& bytes, const std::string& password,
                                   CertAndKey& out);

// Loads a PEM certificate file and a PEM key file as a pair.
std::optional<Error> LoadPemPair(const std::string& certPath, const std::string& keyPath,
                                 CertAndKey& out);

}  // namespace tls_helper
