// The reply of one HTTP/1.1 exchange as its handler writes it: the status
// line and header formatted here, a small reply held back until the handler
// returns so it goes out with its length in one write, a larger one of
// unknown length chunked, files sent with the transport's file path. The
// last file piece the socket does not take at once is left to the
// connection's FileTransfer, continued by the reactor after the handler
// returned; any later write completes it first, and Finish queues the
// reply's closing bytes behind it. Internal to the server implementation.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/file_transfer.h"
#include "platform/http/http.h"
#include "platform/http/http1_io.h"

namespace platform::http::internal {

// Replies up to this size are held back until the handler returns, so they
// go out with a Content-Length in one write.
inline constexpr std::size_t kSmallReplySize = 16 * 1024;

class Http1Response final : public ResponseWriter {
 public:
  // `io` and `transfer` (the connection's, idle) outlive the response;
  // `stall` bounds each wait for the socket. `keep_up`: how long a file
  // piece is sent here while the client keeps up (the rest goes out from
  // the reactor). `head`: a HEAD request; `http11`: the request's version;
  // `keep_alive`: what the request allows.
  Http1Response(Http1Io& io, FileTransfer& transfer, std::chrono::milliseconds stall,
                std::chrono::milliseconds keep_up, bool head, bool http11, bool keep_alive)
      : io_(io),
        transfer_(transfer),
        stall_(stall),
        keep_up_(keep_up),
        head_(head),
        http11_(http11),
        keep_alive_(keep_alive) {}

  // ResponseWriter.
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool ClientGone() override;
  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override;
  bool HeaderWritten() const override { return committed_; }
  int Status() const override { return committed_ ? status_ : 200; }
  // Nothing more goes out (a file transfer left is dropped); Finish then
  // reports the connection unusable, so it closes without the closing
  // chunk or the rest of a declared length.
  bool Abort() override;

  // Completes the reply after the handler returned: what is held back goes
  // out, behind a file transfer left when there is one. `close_after` says
  // the connection ends afterwards. Returns whether it may carry another
  // request.
  bool Finish(bool close_after);
  // The final header went out: an interim reply no longer may.
  bool HeaderSent() const { return header_sent_; }
  // The reply broke off (its client stalled or went away, the file failed,
  // or the handler aborted it): nothing complete is left to deliver.
  bool Failed() const { return failed_; }

 private:
  bool AcceptBodyBytes(std::int64_t size);
  // Appends `length` bytes of `fd` from `offset` to `out`; false (and the
  // reply failed) when the file ends or fails first.
  bool ReadInto(std::string& out, int fd, std::int64_t offset, std::int64_t length);
  // Sends the header if still due, the held-back bytes and `extra`, framed
  // as one chunk when chunked; `last` ends a chunked body; `more` says
  // further bytes follow at once.
  bool Emit(std::string_view extra, bool last, bool more);
  // Writes reply bytes: behind a file transfer left, they queue when
  // finishing, else the transfer completes first.
  bool Send(const iovec* pieces, std::size_t count, bool more);
  bool WriteRaw(std::string_view data, bool more);
  std::string FormatHeader();

  Http1Io& io_;
  FileTransfer& transfer_;
  const std::chrono::milliseconds stall_;
  const std::chrono::milliseconds keep_up_;
  const bool head_;
  const bool http11_;
  bool keep_alive_;

  Headers header_;
  Headers sent_header_;
  int status_ = 200;
  bool committed_ = false;
  bool header_sent_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool failed_ = false;
  bool finishing_ = false;
  std::optional<std::int64_t> declared_length_;
  std::optional<std::int64_t> known_length_;
  std::int64_t written_ = 0;
  std::string pending_;
};

}  // namespace platform::http::internal
