// HTTP/1.1 on one connection: requests parsed by Beast from a bounded
// buffer, bodies streamed to the handler, replies framed here so Flush,
// chunking and sendfile stay under our control. Templated on the transport
// (see socket_transport.h) so plain and TLS connections share it. Internal
// to the server implementation; handler modules never include it.
#pragma once

#include <glog/logging.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/file_transfer.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/socket_transport.h"

namespace platform::http::internal {

struct ConnectionInfo {
  std::string remote_addr;
  bool tls = false;
  std::vector<std::string> peer_certificates;
};

// Replies up to this size are held back until the handler returns, so they
// go out with a Content-Length in one write.
inline constexpr std::size_t kSmallReplySize = 16 * 1024;
inline constexpr std::size_t kReadChunk = 64 * 1024;
// How long a worker keeps a connection after a reply, for a next request
// that is already on its way, before it goes back to the reactor.
inline constexpr std::chrono::microseconds kNextRequestWait{2000};

// "Date" header value for now, refreshed at most once a second per thread.
inline std::string_view HttpDateNow() {
  thread_local time_t cached_second = -1;
  thread_local char text[64];
  time_t now = ::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm parts{};
    ::gmtime_r(&now, &parts);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    cached_second = now;
  }
  return text;
}

inline bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Counts a running handler in the server's stats for its lifetime.
class InProgress {
 public:
  explicit InProgress(ConnectionStats* stats) : stats_(stats) {
    if (stats_) stats_->requests_in_progress.fetch_add(1, std::memory_order_relaxed);
  }
  ~InProgress() {
    if (stats_) stats_->requests_in_progress.fetch_sub(1, std::memory_order_relaxed);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  ConnectionStats* stats_;
};

// What a connection needs next.
enum class Next {
  kWait,   // more request bytes from the peer
  kServe,  // a worker: a whole request header (or an error to answer) is in
  kClose,  // nothing: the connection ends
  // Connections that stay in the reactor while their requests run (see
  // ReactorConnection::Resident):
  kWake,  // from a handler: the connection has socket work to do
  kHold,  // ended, waiting for its handlers; it asks to be closed when they are done
  // From a worker: the handler returned with the end of its reply still to
  // send; the reactor continues it (ReactorConnection::OnSendable).
  kSend,
};

template <class Transport>
class Http1Connection {
 public:
  // `stopping`, when given, is the server's stop flag: once set, the reply
  // in progress is the connection's last.
  Http1Connection(Transport& transport, const Handler& handler, const ServerOptions& options,
                  ConnectionInfo info, const std::atomic<bool>* stopping = nullptr)
      : transport_(transport),
        handler_(handler),
        options_(options),
        info_(std::move(info)),
        stopping_(stopping) {}

  // Stepwise, for a reactor that waits on many connections with one thread
  // and hands each to a worker only while it serves.
  //
  // Reads what has arrived, without waiting, and parses it. kWait asks for
  // more bytes (the caller waits for readability and its deadline).
  Next PollHeader() {
    for (;;) {
      Next next = ParseBuffered();
      if (next != Next::kWait) return next;
      char scratch[16 * 1024];
      std::error_code error;
      std::size_t got = transport_.ReadSome(scratch, sizeof scratch, Clock::now(), error);
      if (error == std::errc::timed_out) return Next::kWait;  // nothing more for now
      if (error || got == 0) return Next::kClose;
      // Only what arrived is kept, so a connection trickling its header
      // holds no more memory than the bytes it sent.
      auto space = input_.prepare(got);
      std::memcpy(space.data(), scratch, got);
      input_.commit(got);
      // A short read took all there was: parse it, and leave the next read
      // to the next readiness instead of a read that finds nothing.
      if (got < sizeof scratch) return ParseBuffered();
    }
  }

  // After PollHeader said kServe: serves that request and any further one
  // already received in full, blocking as the exchange needs. kWait once
  // the connection waits for its next request; kClose when it ends; kSend
  // when the reply's last file piece waits for the socket (ContinueTransfer).
  Next ServeReady() {
    for (;;) {
      if (error_status_ != 0) {
        WriteErrorAndClose(error_status_);
        return Next::kClose;
      }
      bool reusable = ServeParsed();
      if (transfer_.Active()) {
        reusable_after_transfer_ = reusable;
        return Next::kSend;
      }
      if (!reusable) return Next::kClose;
      parser_.reset();
      Next next = ParseBuffered();
      // A busy client sends its next request right after the reply: waiting
      // a moment for it saves two hand-overs between threads per request,
      // unless other connections wait for a worker.
      if (next == Next::kWait && input_.size() == 0 && !StopRequested() && !OthersWaiting() &&
          transport_.WaitReadable(Clock::now() + kNextRequestWait)) {
        next = PollHeader();
      }
      if (next == Next::kClose) return next;
      if (next == Next::kWait) {
        input_.shrink_to_fit();  // an idle connection keeps no read buffer
        return next;
      }
    }
  }

  // After ServeReady or a previous call said kSend, at the readiness
  // TransferWantsRead names: sends what the socket takes. kSend while bytes
  // remain; then as after a reply: the next request (kWait, or kServe when
  // it is in already) or kClose.
  Next ContinueTransfer() {
    IoStatus status = transfer_.Step(transport_);
    if (status == IoStatus::kWantWrite || status == IoStatus::kWantRead) {
      transfer_wants_read_ = status == IoStatus::kWantRead;
      return Next::kSend;
    }
    transfer_.Reset();
    if (status != IoStatus::kOk || !reusable_after_transfer_ || StopRequested()) {
      return Next::kClose;
    }
    parser_.reset();
    Next next = PollHeader();
    if (next == Next::kWait && input_.size() == 0) input_.shrink_to_fit();
    return next;
  }
  bool TransferWantsRead() const { return transfer_wants_read_; }

  // Instead of ServeReady, when no worker can take the request: a 503 goes
  // out if the socket takes it at once, and the connection then closes.
  void RefuseBusy() {
    linger_ = true;
    if (options_.stats) options_.stats->refused_busy.fetch_add(1, std::memory_order_relaxed);
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Retry-After: 1\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "503 Service Unavailable\n";
    transport_.TrySend(kBusy);
  }

  // Bytes of the next request have arrived: its header-read limit runs.
  bool MidRequest() const { return input_.size() > 0; }
  // The count of requests waiting for a worker, so a worker does not keep
  // this connection for its next request while others wait.
  void WatchWaiting(const std::atomic<std::size_t>* waiting) { waiting_ = waiting; }
  // The connection ended with request bytes possibly unread. Closing at
  // once could reset the connection before the peer reads the reply, so the
  // caller should stop sending, read away input for a moment, then close.
  bool LingerOnClose() const { return linger_; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // Body reader and response writer of one exchange.
  class Exchange : public BodyReader, public ResponseWriter {
   public:
    Exchange(Http1Connection& connection, Parser& parser, bool head, bool http11, bool keep_alive,
             bool expects_continue)
        : connection_(connection),
          parser_(parser),
          head_(head),
          http11_(http11),
          keep_alive_(keep_alive),
          continue_pending_(expects_continue) {}

    // BodyReader.
    std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
      if (body_error_) {
        error = body_error_;
        return 0;
      }
      if (parser_.is_done() || size == 0) return 0;
      if (continue_pending_) {
        continue_pending_ = false;
        // Only before the final header: afterwards the client has its answer.
        if (!header_sent_) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          iovec piece{const_cast<char*>(kContinue.data()), kContinue.size()};
          if (!connection_.transport_.WriteAll(&piece, 1, false)) {
            failed_ = true;
            body_error_ = std::make_error_code(std::errc::connection_reset);
            error = body_error_;
            return 0;
          }
        }
      }
      std::size_t got = connection_.ReadBody(parser_, buffer, size, error);
      if (error) body_error_ = error;
      return got;
    }

    bool BodyDone() const { return parser_.is_done(); }
    bool BodyFailed() const { return static_cast<bool>(body_error_); }
    // The client announced 100-continue and was never invited: it may or may
    // not send the body, so the connection cannot be reused.
    bool ContinueWithheld() const { return continue_pending_; }

    // ResponseWriter.
    Headers& Header() override { return header_; }

    void WriteHeader(int status) override {
      if (committed_) return;
      if (status >= 100 && status < 200) return;  // interim replies are not offered
      if (status < 100 || status > 999) status = 500;
      committed_ = true;
      status_ = status;
      sent_header_ = header_;
      sent_header_.Del("Transfer-Encoding");
      body_allowed_ = StatusAllowsBody(status_);
      std::string length = sent_header_.Get("Content-Length");
      if (!length.empty()) {
        std::int64_t value = -1;
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
        if (ec == std::errc() && end == length.data() + length.size() && value >= 0) {
          declared_length_ = value;
        } else {
          sent_header_.Del("Content-Length");
        }
      }
      if (EqualsIgnoreCase(sent_header_.Get("Connection"), "close")) keep_alive_ = false;
      sent_header_.Del("Connection");
    }

    bool Write(std::string_view data) override {
      if (!committed_) WriteHeader(200);
      if (failed_) return false;
      if (!body_allowed_) return false;
      if (!AcceptBodyBytes(static_cast<std::int64_t>(data.size()))) return false;
      if (head_) return true;
      std::size_t limit = kSmallReplySize;
      if (pending_.size() + data.size() <= limit) {
        pending_.append(data);
        return true;
      }
      return Emit(data, false, false);
    }

    bool Flush() override {
      if (!committed_) WriteHeader(200);
      if (failed_) return false;
      return Emit({}, false, false);
    }

    bool ClientGone() override {
      if (!failed_ && connection_.transport_.PeerClosed()) failed_ = true;
      return failed_;
    }

    bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
      if (!committed_) WriteHeader(200);
      if (failed_ || !body_allowed_ || length < 0) return false;
      if (!AcceptBodyBytes(length)) return false;
      if (head_ || length == 0) return true;
      // Header and buffered bytes first, announcing more to come.
      if (!Emit({}, false, true)) return false;
      bool ok = true;
      if (chunked_) ok = WriteChunkSize(static_cast<std::uint64_t>(length), true);
      if (ok) {
        // What the socket does not take now goes out after the handler
        // returned, unless the reply continues first.
        if (connection_.transfer_.Start(fd, offset, length)) {
          if (chunked_) connection_.transfer_.AppendTail("\r\n");
          ok = connection_.StartTransfer();
        } else {
          ok = CopyFile(fd, offset, length);
          if (ok && chunked_) ok = WriteRaw("\r\n", false);
        }
      }
      if (!ok) failed_ = true;
      return ok;
    }

    bool HeaderWritten() const override { return committed_; }
    int Status() const override { return committed_ ? status_ : 200; }

    // Nothing more goes out; Finish then reports the connection unusable, so
    // it closes without the closing chunk or the rest of a declared length.
    bool Abort() override {
      committed_ = true;
      failed_ = true;
      connection_.transfer_.Reset();
      return true;
    }

    // Completes the reply after the handler returned. `close_after` says the
    // connection ends afterwards. Returns whether it may carry another request.
    bool Finish(bool close_after) {
      if (close_after) keep_alive_ = false;
      if (!committed_) WriteHeader(200);
      if (failed_) return false;
      if (!header_sent_ && !declared_length_ && body_allowed_ && (!head_ || written_ > 0)) {
        // The whole reply is known: send it with its length.
        known_length_ = written_;
      }
      // Behind a file still in transfer, the closing bytes queue after it.
      finishing_ = true;
      if (!Emit({}, chunked_ || !header_sent_, false)) return false;
      if (declared_length_ && body_allowed_ && !head_ && written_ != *declared_length_) {
        // Fewer bytes than announced: the client cannot find the next reply.
        return false;
      }
      if (!chunked_ && !declared_length_ && !known_length_ && body_allowed_ && !head_) {
        return false;  // body delimited by closing the connection
      }
      return keep_alive_;
    }

   private:
    bool AcceptBodyBytes(std::int64_t size) {
      if (declared_length_ && written_ + size > *declared_length_) return false;
      written_ += size;
      return true;
    }

    // Sends the header if still due, the buffered bytes and `extra`, framed
    // as one chunk when chunked; `last` ends a chunked body.
    bool Emit(std::string_view extra, bool last, bool more) {
      std::string head;
      if (!header_sent_) head = FormatHeader();
      std::size_t body_size = pending_.size() + extra.size();
      char size_line[32];
      iovec pieces[6];
      std::size_t count = 0;
      auto add = [&](const char* data, std::size_t size) {
        if (size > 0) pieces[count++] = iovec{const_cast<char*>(data), size};
      };
      add(head.data(), head.size());
      if (chunked_ && body_size > 0) {
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body_size);
        add(size_line, static_cast<std::size_t>(n));
      }
      add(pending_.data(), pending_.size());
      add(extra.data(), extra.size());
      if (chunked_ && body_size > 0) add("\r\n", 2);
      if (chunked_ && last) add("0\r\n\r\n", 5);
      header_sent_ = true;
      if (count == 0) return true;
      bool ok = connection_.Send(pieces, count, more, finishing_);
      pending_.clear();
      if (!ok) failed_ = true;
      return ok;
    }

    bool WriteRaw(std::string_view data, bool more) {
      iovec piece{const_cast<char*>(data.data()), data.size()};
      return connection_.Send(&piece, 1, more, false);
    }

    bool WriteChunkSize(std::uint64_t size, bool more) {
      char line[32];
      int n = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size));
      return WriteRaw(std::string_view(line, static_cast<std::size_t>(n)), more);
    }

    bool CopyFile(int fd, std::int64_t offset, std::int64_t length) {
      if constexpr (Transport::kZeroCopyFiles) {
        return connection_.transport_.SendFile(fd, offset, length);
      } else {
        std::vector<char> chunk(256 * 1024);
        while (length > 0) {
          ssize_t n =
              ::pread(fd, chunk.data(), std::min<std::int64_t>(length, chunk.size()), offset);
          if (n <= 0) return false;
          if (!WriteRaw(std::string_view(chunk.data(), static_cast<std::size_t>(n)), length > n)) {
            return false;
          }
          offset += n;
          length -= n;
        }
        return true;
      }
    }

    std::string FormatHeader() {
      std::string out;
      out.reserve(256);
      out.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
      out.append(std::to_string(status_));
      out.push_back(' ');
      out.append(StatusText(status_));
      out.append("\r\n");
      for (const auto& [name, value] : sent_header_.All()) {
        out.append(name).append(": ").append(value).append("\r\n");
      }
      if (!sent_header_.Has("Date")) out.append("Date: ").append(HttpDateNow()).append("\r\n");
      if (body_allowed_ && !declared_length_) {
        if (known_length_) {
          out.append("Content-Length: ").append(std::to_string(*known_length_)).append("\r\n");
        } else if (!head_ && http11_) {
          out.append("Transfer-Encoding: chunked\r\n");
          chunked_ = true;
        } else if (!head_) {
          keep_alive_ = false;  // HTTP/1.0 without a length: the close ends the body
        }
      }
      if (!keep_alive_) {
        out.append("Connection: close\r\n");
      } else if (!http11_) {
        out.append("Connection: keep-alive\r\n");
      }
      out.append("\r\n");
      return out;
    }

    Http1Connection& connection_;
    Parser& parser_;
    const bool head_;
    const bool http11_;
    bool keep_alive_;
    bool continue_pending_;
    std::error_code body_error_;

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

  // Writes the pieces of a reply. With a file transfer in progress they
  // queue behind it when `queue` (the reply's closing bytes), else the
  // transfer completes first, blocking.
  bool Send(const iovec* pieces, std::size_t count, bool more, bool queue) {
    if (transfer_.Active()) {
      if (queue) {
        for (std::size_t i = 0; i < count; ++i) {
          transfer_.AppendTail({static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len});
        }
        return true;
      }
      if (!transfer_.Complete(transport_, options_.stall_timeout)) return false;
    }
    return transport_.WriteAll(pieces, count, more);
  }

  // Sends what the socket takes of a transfer just started; the rest stays
  // queued. False when it failed.
  bool StartTransfer() {
    IoStatus status = transfer_.Step(transport_);
    if (status == IoStatus::kOk || status == IoStatus::kWantWrite ||
        status == IoStatus::kWantRead) {
      return true;
    }
    transfer_.Reset();
    return false;
  }

  // Reads more bytes into the input buffer; 0 without error is the end of
  // the stream.
  std::size_t Fill(Clock::time_point deadline, std::error_code& error) {
    auto space = input_.prepare(kReadChunk);
    std::size_t got =
        transport_.ReadSome(static_cast<char*>(space.data()), space.size(), deadline, error);
    input_.commit(got);
    return got;
  }

  // Reads body bytes straight into the caller's buffer through the parser,
  // so the input buffer stays bounded whatever the body's size.
  std::size_t ReadBody(Parser& parser, char* buffer, std::size_t size, std::error_code& error) {
    auto& body = parser.get().body();
    for (;;) {
      if (input_.size() > 0) {
        body.data = buffer;
        body.size = size;
        boost::system::error_code ec;
        std::size_t used = parser.put(input_.data(), ec);
        input_.consume(used);
        std::size_t got = size - body.size;
        body.data = nullptr;
        body.size = 0;
        body_received_ += got;
        if (ec == boost::beast::http::error::need_buffer) ec = {};
        if (ec && ec != boost::beast::http::error::need_more) {
          error = std::make_error_code(std::errc::protocol_error);
          return 0;
        }
        if (got > 0 || parser.is_done()) return got;
        if (!ec && used > 0) continue;
      }
      std::size_t got = Fill(Clock::now() + options_.stall_timeout, error);
      if (error) return 0;
      if (got == 0) {
        error = std::make_error_code(std::errc::connection_aborted);  // cut mid-body
        return 0;
      }
    }
  }

  // Reads away what is left of a body the handler did not finish, up to the
  // drain limit. True when the body ended.
  bool DrainBody(Exchange& exchange) {
    std::vector<char> scratch(16 * 1024);
    std::size_t drained = 0;
    while (!exchange.BodyDone()) {
      if (exchange.BodyFailed() || drained > options_.max_drain_size) return false;
      std::error_code error;
      std::size_t got = ReadBody(parser_.value(), scratch.data(), scratch.size(), error);
      if (error) return false;
      drained += got;
    }
    return true;
  }

  bool StopRequested() const { return stopping_ != nullptr && stopping_->load(); }
  bool OthersWaiting() const {
    return waiting_ != nullptr && waiting_->load(std::memory_order_relaxed) > 0;
  }

  // Parses buffered bytes into the next request header without reading.
  Next ParseBuffered() {
    namespace bhttp = boost::beast::http;
    if (!parser_) StartRequest();
    Parser& parser = *parser_;
    while (input_.size() > 0) {
      boost::system::error_code ec;
      std::size_t used = parser.put(input_.data(), ec);
      input_.consume(used);
      if (!ec && parser.is_header_done()) return Next::kServe;
      if (ec == bhttp::error::need_more) return Next::kWait;
      if (ec) {
        error_status_ = HeaderErrorStatus(ec);
        return Next::kServe;  // a worker writes the refusal
      }
      if (used == 0) break;
    }
    return Next::kWait;
  }

  void StartRequest() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_size, UINT32_MAX)));
    parser_->body_limit(boost::none);
    body_received_ = 0;
  }

  int HeaderErrorStatus(const boost::system::error_code& ec) {
    namespace bhttp = boost::beast::http;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::bad_version) return 505;
    VLOG(2) << "malformed request from " << info_.remote_addr << ": " << ec.message();
    return 400;
  }

  void WriteErrorAndClose(int status) {
    linger_ = true;
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    std::string reply = "HTTP/1.1 " + text +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    iovec piece{reply.data(), reply.size()};
    transport_.WriteAll(&piece, 1, false);
  }

  // Serves the request whose header the parser holds. False when the
  // connection ends.
  bool ServeParsed() {
    Parser& parser = *parser_;
    parser.eager(true);
    auto& message = parser.get();
    unsigned version = message.version();
    if (version / 10 != 1) {
      WriteErrorAndClose(505);
      return false;
    }
    auto target = ParseRequestTarget(message.target());
    if (!target) {
      WriteErrorAndClose(400);
      return false;
    }

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.raw_path = std::move(target->raw_path);
    request.path = std::move(target->path);
    request.raw_query = std::move(target->raw_query);
    request.query = ParseQuery(request.raw_query);
    for (const auto& field : message) request.headers.Add(field.name_string(), field.value());
    request.remote_addr = info_.remote_addr;
    request.protocol = version == 11 ? "HTTP/1.1" : "HTTP/1.0";
    if (!parser.chunked() && parser.content_length()) {
      request.content_length = static_cast<std::int64_t>(*parser.content_length());
    }
    request.tls = info_.tls;
    request.peer_certificates = info_.peer_certificates;

    bool body_expected = parser.chunked() || parser.content_length().value_or(0) > 0;
    bool expects_continue = version == 11 && body_expected &&
                            EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue");
    Exchange exchange(*this, parser, request.method == "HEAD", version == 11, parser.keep_alive(),
                      expects_continue);
    request.body = &exchange;

    try {
      InProgress counted(options_.stats.get());
      handler_(exchange, request);
    } catch (const std::exception& e) {
      LOG(ERROR) << "handler for " << request.method << " " << request.target
                 << " failed: " << e.what();
      if (!exchange.HeaderWritten()) PlainError(exchange, "Internal Server Error", 500);
      exchange.Finish(true);
      transfer_.Reset();  // the reply is cut short
      linger_ = !exchange.BodyDone();
      return false;
    }

    if (exchange.BodyDone()) return exchange.Finish(StopRequested());
    // The handler answered without reading the whole body (a refusal such
    // as 507 before a push). The reply goes out first: the client may be
    // waiting for it (Expect: 100-continue, or it sent only part of the
    // body) rather than sending the rest. Then a small rest is read away to
    // keep the connection; a large one, or a client never invited to send
    // it, ends the connection. Never read the next request from the middle
    // of this one's body.
    bool drain = !exchange.ContinueWithheld() && !exchange.BodyFailed() && !StopRequested();
    if (drain && request.content_length) {
      std::int64_t rest = *request.content_length - static_cast<std::int64_t>(body_received_);
      drain = rest <= static_cast<std::int64_t>(options_.max_drain_size);
    }
    bool reusable = exchange.Finish(!drain) && drain && DrainBody(exchange);
    if (!reusable) linger_ = true;
    return reusable;
  }

  Transport& transport_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnectionInfo info_;
  const std::atomic<bool>* stopping_;
  const std::atomic<std::size_t>* waiting_ = nullptr;
  boost::beast::flat_buffer input_;
  std::optional<Parser> parser_;
  std::size_t body_received_ = 0;  // of the current request, through the parser
  int error_status_ = 0;           // a malformed header's refusal, due from a worker
  bool linger_ = false;
  // The end of the last reply, continued from the reactor.
  FileTransfer transfer_;
  bool reusable_after_transfer_ = false;
  bool transfer_wants_read_ = false;
};

}  // namespace platform::http::internal
