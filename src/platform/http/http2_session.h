// HTTP/2 on one connection (server side, nghttp2). The connection's own
// thread runs the session: it reads and writes the socket and drives
// nghttp2. Each request stream is served by a Handler on a worker thread of
// the session (workers are reused and grow with concurrency, up to the
// stream limit), through a BodyReader and ResponseWriter of that stream:
//
// - request bodies stream: window is granted to the client only as the
//   handler reads, so a stream buffers at most its window;
// - replies stream: a handler's Write waits while its stream holds a full
//   buffer of unsent bytes (bounded memory for a client that never reads);
//   a handler that cannot make progress for the stall time-out fails;
// - malformed frames end the session (nghttp2 sends GOAWAY).
//
// Internal to the server implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/http/http.h"
#include "platform/http/http1_connection.h"
#include "platform/http/server.h"
#include "platform/http/session_io.h"

namespace platform::http::internal {

struct Http2Limits {
  std::uint32_t max_concurrent_streams = 100;
  // Request body bytes a stream may hold unread (its flow-control window).
  std::int32_t stream_window = 1 << 20;
  // Unread request body bytes of the whole connection.
  std::int32_t connection_window = 16 << 20;
  // Reply bytes a stream may hold unsent before its handler waits.
  std::size_t stream_output_buffer = 128 * 1024;
};

class Http2Session {
 public:
  // `io` must already carry an HTTP/2 connection (after ALPN "h2"); the
  // client's preface is read by the session.
  Http2Session(SessionIo& io, const Handler& handler, const ServerOptions& options,
               ConnectionInfo info, Http2Limits limits = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves streams until the connection ends, a protocol error, the idle
  // time-out, or a stalled peer; returns after every handler has returned.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http::internal
