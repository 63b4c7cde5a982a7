// Counters a server keeps of its connections, for an operator's view
// (metrics). One object per listener, shared by the server that adds to it
// and whoever reads it; every member is a relaxed atomic, so counting costs
// no lock and a reader may load the members at any time (the values of one
// read need not be mutually consistent).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::http {

struct ConnectionStats {
  // Connections open now, by what they speak. A TLS connection counts under
  // tls_handshaking until its handshake ends, then under tls_http1 or http2.
  std::atomic<std::int64_t> open_http1{0};  // plain HTTP/1.1
  std::atomic<std::int64_t> open_tls_handshaking{0};
  std::atomic<std::int64_t> open_tls_http1{0};
  std::atomic<std::int64_t> open_http2{0};

  // New connections answered 503 and closed because the connection cap was
  // reached.
  std::atomic<std::uint64_t> refused_at_cap{0};
  // Requests answered 503 (HTTP/1.1) or refused (HTTP/2 REFUSED_STREAM)
  // because every worker was busy and the wait queue was full.
  std::atomic<std::uint64_t> refused_busy{0};

  std::atomic<std::uint64_t> tls_handshakes_ok{0};
  std::atomic<std::uint64_t> tls_handshakes_failed{0};

  // Bytes read from and written to the connections' sockets (after TLS:
  // application bytes; a sendfile counts what it sent).
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};

  // Handlers running now on this listener's workers (HTTP/1.1 requests and
  // HTTP/2 streams; an HTTP/2 file reply that waits on its client counts no
  // longer once its handler has returned).
  std::atomic<std::int64_t> requests_in_progress{0};
};

}  // namespace platform::http
