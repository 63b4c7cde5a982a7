// The TLS settings of an HTTPS listener, as start-up gathers them from the
// options (server-cert, server-key, ca-cert, enable-auth, min-tls-version,
// max-tls-version, cipher-suites).
#pragma once

#include <string>
#include <vector>

namespace cent_common {

struct ServerTLSConfig {
  std::string CertPath;     // server certificate chain, PEM
  std::string CertKeyPath;  // its private key, PEM
  std::string CAFilePath;   // CA certificates for client certificates, PEM
  bool AuthenticateClients = false;
  std::string MinTLSVersion;  // "tls_1.0" ... "tls_1.3"; empty: the library's default
  std::string MaxTLSVersion;
  std::vector<std::string> CipherSuitNames;  // empty: the library's default
};

}  // namespace cent_common
