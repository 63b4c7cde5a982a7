// One HTTP/2 request stream: the request as it is assembled, its body on
// the way to the handler, and its reply on the way to the client. The
// session's thread and the stream's handler share it; every member after
// `id` is guarded by the session's mutex. Internal to the server.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/file_range.h"
#include "platform/http/http.h"
#include "platform/http/resource_budget.h"
#include "platform/http/stall_clock.h"

namespace platform::http::internal {

// File bytes one read takes from the disk (a stream's file buffer): what
// the peer's flow-control window lets go out next, within these bounds, so
// a stream that a slow client holds to a small window keeps a small buffer.
constexpr std::int64_t kHttp2FileChunk = 256 * 1024;
constexpr std::int64_t kHttp2MinFileChunk = 16 * 1024;

struct Http2Stream {
  std::int32_t id = 0;

  // Request assembly (session thread, before dispatch).
  Request request;
  std::string method, path, authority, cookies;
  std::size_t header_bytes = 0;
  bool too_large = false;

  std::condition_variable changed;  // input arrived, output drained, closed
  // Request body.
  std::string in;
  std::size_t in_off = 0;
  bool in_end = false;
  bool discard_input = false;  // the handler is done: input is granted at once
  std::size_t credit = 0;      // read by the handler, not yet granted back

  // Reply.
  int status = 200;
  Headers headers;
  bool submit_wanted = false;
  bool submitted = false;
  bool with_body = false;
  std::string out;
  std::size_t out_off = 0;
  // `out`'s room in the reply-byte budget, held while it holds bytes.
  ResourceBudget::Hold out_held;
  bool out_end = false;
  bool deferred = false;
  bool handler_done = false;
  // The reply's last progress: its header or bytes given to nghttp2, or
  // bytes due again after it waited on its handler. A reply with bytes due
  // that makes none for the stall limit is reset (see ResetStalled).
  StallClock stall;

  bool reset_wanted = false;
  bool reset_sent = false;
  std::uint32_t reset_code = NGHTTP2_NO_ERROR;

  bool closed = false;  // nghttp2 closed it, or the session ended
  bool dirty = false;

  // A file range sent after `out`: the session's own duplicate of the
  // handler's descriptor, read chunk by chunk into the range's buffer (on
  // the owner thread when the pages are in memory, else by a pool task), so
  // a handler does not wait for a slow client and the reactor never waits
  // on the disk. DATA frames go out from the buffer itself (no copy into
  // nghttp2). `file_left` counts the bytes not yet given to nghttp2; the
  // range goes once they are all sent, or the stream closes (by the read
  // task in flight, if one is).
  FileRange file;
  std::int64_t file_left = 0;
  bool file_reading = false;
  bool file_queued = false;  // its chunk read waits for a worker
  bool file_failed = false;

  // Bytes of the chunk read, not yet copied into DATA frames.
  std::size_t ChunkLeft() const { return file.Buffered(); }
  void CloseFile() {
    file.Close();
    file_left = 0;
  }

  // Lets the reply buffer go with its hold (drained, or the stream closed).
  void FreeOut() {
    std::string().swap(out);
    out_off = 0;
    out_held.Reset();
  }

  std::size_t Unsent() const { return out.size() - out_off; }
  std::size_t Unread() const { return in.size() - in_off; }
};

}  // namespace platform::http::internal
