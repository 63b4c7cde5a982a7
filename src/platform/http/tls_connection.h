// One accepted connection of a TLS listener: a plain HTTP request is
// answered with a short refusal, the handshake runs within the context's
// time limit, and ALPN decides between HTTP/2 and HTTP/1.1. Internal to the
// server implementation.
#pragma once

#include <string>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/tls_context.h"

namespace platform::http::internal {

// Serves the connection on `fd` until it ends; the caller closes `fd`.
void ServeTlsConnection(int fd, std::string remote_addr, const TlsContext& context,
                        const Handler& handler, const ServerOptions& options);

}  // namespace platform::http::internal
