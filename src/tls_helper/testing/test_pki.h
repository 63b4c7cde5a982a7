// Test-only: a small certificate authority made in the test set-up, server
// and client certificates issued by it, and their PEM and PKCS #12 forms.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace tls_helper::testing {

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string CertPem() const;
  std::string KeyPem() const;
  // PKCS #12 bytes holding the certificate and key, under `password`.
  std::string Pkcs12(const std::string& password) const;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Kivo Test CA");
  // A certificate for `common_name`; server ones carry the subject
  // alternative names DNS:localhost and IP:127.0.0.1.
  Issued Issue(const std::string& common_name, bool server) const;
  const Issued& Root() const { return root_; }

 private:
  Issued root_;
};

// Writes `text` to `path` (truncating).
void WriteFile(const std::string& path, const std::string& text);

}  // namespace tls_helper::testing
