// The request side of an HTTP/1.1 connection: bytes read into a bounded
// buffer and parsed by Beast into the next request header, then the body
// streamed through the parser straight into the handler's buffer, so a
// body of any size costs no more memory than a read. Beast stays in the
// source. Internal to the server implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/http/http.h"
#include "platform/http/http1_io.h"
#include "platform/http/http1_response.h"
#include "platform/http/reactor_connection.h"
#include "platform/http/server.h"

namespace platform::http::internal {

class Http1RequestReader {
 public:
  // `io`, `options` and `peer` (for the log) outlive the reader.
  Http1RequestReader(Http1Io& io, const ServerOptions& options, const std::string& peer);
  ~Http1RequestReader();
  Http1RequestReader(const Http1RequestReader&) = delete;
  Http1RequestReader& operator=(const Http1RequestReader&) = delete;

  // Reads what has arrived, without waiting, and parses it: kWait for more
  // bytes, kServe once a header is whole or malformed (ErrorStatus), kClose
  // when the peer closed or failed.
  Next Poll();
  // Parses buffered bytes only.
  Next ParseBuffered();
  // The refusal a malformed header is due (431, 505, 400), or 0.
  int ErrorStatus() const { return error_status_; }

  // After kServe: the request as handlers see it (its body reader,
  // address, protocol and TLS fields are the caller's), or the status to
  // refuse it with.
  int Describe(Request& request);
  bool KeepAlive() const;
  bool BodyExpected() const;
  bool Http11() const;

  // Reads body bytes into `buffer`; 0 without error once the body ended.
  // Waits up to the stall limit for each read.
  std::size_t ReadBody(char* buffer, std::size_t size, std::error_code& error);
  bool BodyDone() const;
  // Body bytes of the current request received so far.
  std::uint64_t BodyReceived() const { return body_received_; }

  // The current request is done with: the next parse starts a new one.
  void EndRequest();
  // Bytes of a further request are buffered.
  bool Buffered() const;
  // Frees the buffer's memory while the connection idles.
  void ReleaseBuffer();

 private:
  struct State;
  void StartRequest();

  Http1Io& io_;
  const ServerOptions& options_;
  const std::string& peer_;
  std::unique_ptr<State> state_;
  std::uint64_t body_received_ = 0;
  int error_status_ = 0;
};

// The body of one request as its handler reads it. Answers an
// "Expect: 100-continue" on the first read, unless the reply went out.
class Http1Body final : public BodyReader {
 public:
  // `reader`, `io` and `reply` (the exchange's) outlive the body.
  Http1Body(Http1RequestReader& reader, Http1Io& io, const Http1Response& reply,
            bool expects_continue)
      : reader_(reader), io_(io), reply_(reply), continue_pending_(expects_continue) {}

  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override;

  bool Done() const { return reader_.BodyDone(); }
  bool Failed() const { return static_cast<bool>(error_); }
  // The client announced 100-continue and was never invited: it may or may
  // not send the body, so the connection cannot be reused.
  bool ContinueWithheld() const { return continue_pending_; }
  // Reads away what is left of the body, up to `limit` bytes. True when the
  // body ended.
  bool Drain(std::size_t limit);

 private:
  Http1RequestReader& reader_;
  Http1Io& io_;
  const Http1Response& reply_;
  bool continue_pending_;
  std::error_code error_;
};

}  // namespace platform::http::internal
