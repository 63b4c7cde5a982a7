/*
 * Turns the registry's TLS options into the server options of its two listeners: both start from
 * one shared config, and only the internal one changes it before handing it to SetTLS.
 */
#include "registry/registrymain/tls_wiring.h"

#include "common/appUtils/server_tls.h"
#include "registry/registrymain/registrymain.h"

namespace registrymain {

cent_common::ServerTLSConfig ServerTLSConfigFromOptions() {
  cent_common::ServerTLSConfig config;
  config.CertPath = cert_file.Get();
  config.CertKeyPath = key_file.Get();
  config.CAFilePath = caFile.Get();
  config.AuthenticateClients = enableAuth.Get();
  config.MinTLSVersion = minTLSVersion.Get();
  config.MaxTLSVersion = maxTLSVersion.Get();
  config.CipherSuitNames = cipherSuitNames.Get();
  return config;
}

platform::http::ServerOptions PublicTlsServerOptions() {
  platform::http::ServerOptions options;
  options.tls = appUtils::SetTLS(ServerTLSConfigFromOptions(), /*http2=*/true);
  return options;
}

platform::http::ServerOptions InternalTlsServerOptions() {
  cent_common::ServerTLSConfig config = ServerTLSConfigFromOptions();
  // Has to come before SetTLS, which gets the finished config. It changes a local copy, so
  // enable-auth still applies to the public listener.
  config.AuthenticateClients = false;
  platform::http::ServerOptions options;
  options.tls = appUtils::SetTLS(config, /*http2=*/false);
  return options;
}

}  // namespace registrymain
