#include "platform/http/tls_connection.h"

#include <glog/logging.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <utility>

#include "platform/http/http1_connection.h"
#include "platform/http/http2_session.h"
#include "platform/http/tls_transport.h"

namespace platform::http::internal {

namespace {

constexpr std::string_view kPlainRefusal =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nThis port serves HTTPS: the request was sent as plain HTTP.\n";

// True when the first bytes are a plain-text request line rather than a TLS
// record (a handshake record starts with 0x16).
bool LooksLikePlainHttp(int fd, Clock::time_point deadline) {
  if (!WaitFor(fd, POLLIN, deadline)) return false;
  unsigned char first = 0;
  if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return false;
  return std::isupper(first) != 0;
}

}  // namespace

void ServeTlsConnection(int fd, std::string remote_addr, const TlsContext& context,
                        const Handler& handler, const ServerOptions& options) {
  auto deadline = Clock::now() + context.HandshakeTimeout();
  if (LooksLikePlainHttp(fd, deadline)) {
    ::send(fd, kPlainRefusal.data(), kPlainRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  TlsTransport transport(fd, context, options.stall_timeout);
  std::string error;
  if (!transport.Handshake(deadline, error)) {
    VLOG(1) << "TLS handshake with " << remote_addr << " failed: " << error;
    return;
  }
  ConnectionInfo info{std::move(remote_addr), true, transport.PeerCertificates()};
  if (transport.Protocol() == "h2") {
    Http2Session session(transport, handler, options, std::move(info));
    session.Run();
    return;
  }
  Http1Connection<TlsTransport> connection(transport, handler, options, std::move(info));
  connection.Run();
}

}  // namespace platform::http::internal
