// The TLS side of outbound clients: which CAs are trusted beyond the
// system's roots, which client certificate is presented, and whether server
// certificates are verified at all. Built once at start-up from TLSCerts.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cent_common/tls_certs.h"
#include "common/utils/result.h"
#include "tls_helper/certificate.h"

namespace http_clients {

// The error kinds of outbound clients.
struct Error {
  enum Kind {
    kConfiguration,  // settings cannot be built or are missing
    kTransport,      // connecting, TLS, sending or receiving failed
    kTimeout,        // the request limit passed
    kTooLarge,       // the reply body exceeded the caller's limit
  };
  Kind kind = kConfiguration;
  std::string message;
};

struct TLSClientConfig {
  // Trusted in addition to the system's roots.
  std::vector<std::shared_ptr<X509>> extraRoots;
  // Presented to servers that ask: the first one (keystore before PEM pair).
  std::vector<std::shared_ptr<const tls_helper::CertAndKey>> clientCertificates;
  bool insecureSkipVerify = false;
};

// Builds the settings: ca files added to the trusted pool, keystore and PEM
// client certificates loaded. Any read or parse failure is returned.
utils::Result<TLSClientConfig, Error> TLSClientConfiguration(const cent_common::TLSCerts& certs);

// Adds the PEM certificates of `certFilePath` to `pool`; a file without any
// is "Could not add <path> to Root Certificates".
std::optional<Error> appendRootCert(const std::string& certFilePath,
                                    std::vector<std::shared_ptr<X509>>& pool);

}  // namespace http_clients
