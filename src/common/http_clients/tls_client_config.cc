/*
 * Turns certificate file settings into the in-memory form that outbound clients use. Root files
 * are read first, then the keystore, then the PEM pair, and the first failure ends the build. The
 * result may be partly filled at that point, so callers must check for an error before using it.
 */
#include "common/http_clients/tls_client_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace http_clients {

std::optional<Error> appendRootCert(const std::string& certFilePath,
                                    std::vector<std::shared_ptr<X509>>& pool) {
  std::ifstream in(certFilePath, std::ios::binary);
  if (!in)
    return Error{Error::kConfiguration, "open " + certFilePath + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::size_t added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    pool.emplace_back(cert, X509_free);
    ++added;
  }
  // Reading past the last certificate leaves an error in this thread's OpenSSL queue, where a
  // later, unrelated TLS call could take it for its own.
  ERR_clear_error();
  if (added == 0)
    return Error{Error::kConfiguration, "Could not add " + certFilePath + " to Root Certificates"};
  return std::nullopt;
}

utils::Result<TLSClientConfig, Error> TLSClientConfiguration(const cent_common::TLSCerts& certs) {
  utils::Result<TLSClientConfig, Error> result;
  TLSClientConfig& config = result.value;
  for (const std::string* file : {&certs.RootCert, &certs.CACert}) {
    // An empty path means the setting is not used, which is not an error.
    if (file->empty()) continue;
    if (auto error = appendRootCert(*file, config.extraRoots)) {
      result.error = std::move(error);
      return result;
    }
  }
  // A keystore without a passphrase is skipped silently. This block has to stay ahead of the PEM
  // pair, because the transfer code presents just the first certificate in the list.
  if (!certs.ClientKeyStore.empty() && !certs.KeyStorePass.empty()) {
    std::shared_ptr<tls_helper::Certificate> keystore;
    if (auto error =
            tls_helper::BuildCertificate(certs.ClientKeyStore, certs.KeyStorePass, keystore)) {
      result.error = Error{Error::kConfiguration, error->message};
      return result;
    }
    config.clientCertificates.push_back(keystore->Get());
  }
  if (!certs.ClientCert.empty() && !certs.ClientCertKey.empty()) {
    auto pair = std::make_shared<tls_helper::CertAndKey>();
    if (auto error = tls_helper::LoadPemPair(certs.ClientCert, certs.ClientCertKey, *pair)) {
      result.error = Error{Error::kConfiguration, error->message};
      return result;
    }
    config.clientCertificates.push_back(std::move(pair));
  }
  config.insecureSkipVerify = certs.SkipTLSVerification;
  return result;
}

}  // namespace http_clients
