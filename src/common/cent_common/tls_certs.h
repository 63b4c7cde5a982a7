// The TLS settings of outbound clients, as start-up gathers them.
#pragma once

#include <string>

namespace cent_common {

struct TLSCerts {
  bool UseTLS = false;               // not read by the server
  std::string RootCert;              // PEM file of additional trusted CAs
  std::string ClientKeyStore;        // keystore holding a client certificate and its key
  std::string KeyStorePass;          // its password (never logged)
  std::string ClientCert;            // PEM client certificate
  std::string ClientCertKey;         // its PEM private key
  std::string CACert;                // another PEM file of additional trusted CAs
  bool SkipTLSVerification = false;  // accept any server certificate
};

}  // namespace cent_common
