// HTTPS for the listeners: the TLS settings from the options and the server
// options of the public and the internal listener.
#pragma once

#include "common/cent_common/server_tls_config.h"
#include "platform/http/server.h"

namespace registrymain {

// server-cert, server-key, ca-cert, enable-auth (client certificates),
// min-tls-version, max-tls-version and cipher-suites, as they stand now.
cent_common::ServerTLSConfig ServerTLSConfigFromOptions();

// The public listener: HTTPS with HTTP/2 offered where the settings allow
// it, client certificates with enable-auth and a CA file (registering the
// client-certificate method). Ends the process on a configuration error.
platform::http::ServerOptions PublicTlsServerOptions();

// The internal listener: HTTPS with the same certificate, HTTP/1.1 only,
// never asking for client certificates.
platform::http::ServerOptions InternalTlsServerOptions();

}  // namespace registrymain
