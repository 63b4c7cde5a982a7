// HTTP/2 on one connection (server side, nghttp2). The session's owner (the
// server's reactor thread) pumps it: Pump reads and writes the socket
// without waiting and drives nghttp2, and says what to wait for next. Each
// request stream is served by a Handler on the owner's bounded worker pool,
// through a BodyReader and ResponseWriter of that stream:
//
// - request bodies stream: window is granted to the client only as the
//   handler reads, so a stream buffers at most its window;
// - replies stream: a handler's Write waits while its stream holds a full
//   buffer of unsent bytes (bounded memory for a client that never reads);
//   a handler that cannot make progress for the stall time-out fails;
// - buffered bytes count in the reply-byte budget (Http2Limits::budget):
//   a stream's reply buffer while it holds bytes (a Write waits for room in
//   the budget, at most the stall time-out, then the stream is refused),
//   the session's output batch while it has streams and a second after
//   (when the budget is spent the session sends one frame at a time
//   instead), file chunks;
// - malformed frames end the session (nghttp2 sends GOAWAY);
// - at most max_concurrent_streams handlers of one connection run or wait
//   for a worker; a stream beyond that, or one the pool refuses (every
//   worker busy, the queue full), is reset with REFUSED_STREAM;
// - a session without a stream for the idle time-out ends with GOAWAY; the
//   time runs from the last request or stream end, so frames such as PING
//   or SETTINGS do not keep it open.
//
// Internal to the server implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/http/file_reader.h"
#include "platform/http/http.h"
#include "platform/http/http1_connection.h"
#include "platform/http/resource_budget.h"
#include "platform/http/server.h"
#include "platform/http/session_io.h"
#include "platform/http/worker_pool.h"

namespace platform::http::internal {

class Http2SessionCore;

struct Http2Limits {
  std::uint32_t max_concurrent_streams = 100;
  // Request body bytes a stream may hold unread (its flow-control window).
  std::int32_t stream_window = 1 << 20;
  // Unread request body bytes of the whole connection.
  std::int32_t connection_window = 16 << 20;
  // Reply bytes a stream may hold unsent before its handler waits.
  std::size_t stream_output_buffer = 128 * 1024;
  // Where the session's output, its streams' reply buffers and file chunks
  // are counted; the process's (ResourceBudget::Process) when null. Must
  // outlive the session.
  ResourceBudget* budget = nullptr;
  // How file ranges are read; the system's calls when null. Must outlive
  // the session.
  const FileReader* file_reader = nullptr;
};

// What the owner gives a session it pumps.
struct Http2Host {
  // Runs the handlers; must outlive the session's handlers.
  WorkerPool* pool = nullptr;
  // Optional, called by the pumping thread: runs a handler task on that
  // thread once the pump returns, instead of on the pool; false when it
  // cannot (the task is not run).
  std::function<bool(std::function<void()>&)> seat;
  // Any thread (handlers): asks the owner to Pump soon.
  std::function<void()> wake;
  // Any thread, once, after the session ended: no handler of it runs any
  // more, and the owner may destroy the session (the caller touches nothing
  // of it afterwards).
  std::function<void()> release;
};

class Http2Session {
 public:
  // `io` must already carry an HTTP/2 connection (after ALPN "h2"); the
  // client's preface is read by the session. `io`, `handler` and `options`
  // outlive the session.
  Http2Session(SessionIo& io, const Handler& handler, const ServerOptions& options,
               ConnectionInfo info, Http2Limits limits = {});
  // Only once released (or never started).
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // What the owner waits for before the next Pump. `ended`: the session is
  // over (the connection may close; the release comes once no handler runs).
  struct Wait {
    bool ended = false;
    bool read = false;
    bool write = false;
    Clock::time_point deadline;  // Pump again by then at the latest
  };

  // Owner thread: sets the session up. False when it cannot start: it is
  // over and released already.
  bool Start(Http2Host host);
  // Owner thread: reads what arrived, runs nghttp2, writes what it can,
  // hands complete requests to the pool, checks the time limits.
  Wait Pump();
  // Owner thread, as the server stops: streams in progress finish and no
  // further one starts (GOAWAY); `cut` ends the session at once.
  Wait Stop(bool cut);

  // Owner thread, once the session ended: output was still unsent (the
  // connection blocked on a client that took nothing, or it ended before
  // the rest could go), so the connection should close with a reset.
  bool EndedWithUnsentOutput() const;

  // Serves the session on the calling thread until the connection ends, a
  // protocol error, the idle time-out or a stalled peer, with a pool of its
  // own (or `pool`, which outlives the call); returns after every handler
  // has returned. Instead of the above.
  void Run(WorkerPool* pool = nullptr);

 private:
  std::unique_ptr<Http2SessionCore> impl_;
};

}  // namespace platform::http::internal
