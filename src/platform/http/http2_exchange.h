// What the handler of one HTTP/2 stream sees: the request body as a
// BodyReader and the reply as a ResponseWriter, both over its Http2Stream.
// Worker thread (the handler's); every call takes the session's lock.
//
// - Read waits for body bytes, the body's end or the stream's close, at
//   most the stall time-out (then the stream is cancelled); what it takes
//   is granted back to the client as window.
// - Write buffers up to the stream's output limit and waits while the
//   buffer is full; no progress for the stall time-out fails the stream.
//   The buffer holds its room in the reply-byte budget while it holds
//   bytes; a Write that finds the budget spent waits for it, at most the
//   stall time-out, then resets the stream (REFUSED_STREAM before the
//   header went out, so the client may retry).
// - SendFile hands a range to the session (a duplicate descriptor), which
//   reads and sends it: the handler does not wait for the client. Small
//   ranges, and large ones while the process's budget has no descriptor or
//   chunk left (resource_budget.h), are written by the handler instead.
// - A declared Content-Length is enforced; a reply without one that is
//   complete before its header went out is sent with its length.
// Internal to the server implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/http/http.h"
#include "platform/http/http2_core.h"
#include "platform/http/http2_stream.h"

namespace platform::http::internal {

class Http2Exchange : public BodyReader, public ResponseWriter {
 public:
  // `core` outlives the exchange.
  Http2Exchange(Http2SessionCore& core, std::shared_ptr<Http2Stream> stream);

  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override;

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool ClientGone() override;
  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override;
  bool HeaderWritten() const override { return committed_; }
  int Status() const override { return committed_ ? status_ : 200; }
  bool Abort() override;

  // Completes the reply after the handler returned.
  void Finish();

 private:
  // Sends a file range as written bytes, read on this thread.
  bool SendFileHere(int fd, std::int64_t offset, std::int64_t length);
  // Holds the reply buffer's room in the budget, waiting for it until
  // `deadline`; false (the stream reset) when it did not come or the stream
  // closed meanwhile.
  bool HoldOutRoom(Http2SessionCore::Locked& locked,
                   std::chrono::steady_clock::time_point deadline);
  void EnsureSubmitted(const Http2SessionCore::Locked& locked, bool with_body);
  void RequestReset(const Http2SessionCore::Locked& locked, std::uint32_t code);

  Http2SessionCore& core_;
  std::shared_ptr<Http2Stream> stream_;
  const bool head_;
  Headers header_;
  int status_ = 200;
  bool committed_ = false;
  bool body_allowed_ = true;
  bool failed_ = false;
  std::optional<std::int64_t> declared_length_;
  std::int64_t written_ = 0;
};

}  // namespace platform::http::internal
