// The TLS configuration of an HTTPS listener, built from the server's TLS
// settings at start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cent_common/server_tls_config.h"
#include "platform/http/tls_context.h"

namespace appUtils {

using cent_common::ServerTLSConfig;

// The TLS context of one HTTPS listener: the certificate and key, the
// protocol versions, exactly the named cipher suites (with the server's
// preference), and, with a CA file and AuthenticateClients, client
// certificates asked for and verified when presented, and the
// client-certificate method registered with the authenticator manager.
// `http2` offers HTTP/2 by ALPN where the settings allow it. Returns only on
// success: every failure is logged and ends the process (fatal).
std::shared_ptr<const platform::http::TlsContext> SetTLS(const ServerTLSConfig& stlsConfig,
                                                         bool http2 = true);

}  // namespace appUtils
