#include "platform/http/http2_session.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::http::internal {

namespace {

using namespace std::chrono_literals;

// Output gathered from nghttp2 before one write to the connection, so TLS
// records are full.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// Read body bytes are granted back in steps of this size (or when the
// stream's buffer runs empty), not one WINDOW_UPDATE per read.
constexpr std::size_t kCreditStep = 32 * 1024;
// Read-and-write rounds of one Pump, so one busy connection cannot hold the
// reactor thread (each round reads up to 4 x kReadBuffer).
constexpr int kRoundsPerPump = 8;
// File bytes one read task takes from the disk (a stream's file buffer).
constexpr std::int64_t kFileChunk = 256 * 1024;

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view forbidden :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualsIgnoreCase(name, forbidden)) return true;
  }
  return false;
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values stay on one field: CR, LF and NUL become blanks.
std::string CleanValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// One request stream, shared by the session thread and its handler. Every
// member after `id` is guarded by the session's mutex.
struct Stream {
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
  bool out_end = false;
  bool deferred = false;
  bool handler_done = false;

  bool reset_wanted = false;
  bool reset_sent = false;
  std::uint32_t reset_code = NGHTTP2_NO_ERROR;

  bool closed = false;  // nghttp2 closed it, or the session ended
  bool dirty = false;

  // A file range sent after `out`: the session's own duplicate of the
  // handler's descriptor, read chunk by chunk by pool tasks into
  // `file_chunk`, so a handler does not wait for a slow client and the
  // reactor never waits on the disk. `file_left` counts the bytes not yet
  // given to nghttp2; the descriptor closes once they are, or the stream
  // closes (by the read task in flight, if one is).
  int file_fd = -1;
  std::int64_t file_offset = 0;  // next byte to read
  std::int64_t file_left = 0;
  std::string file_chunk;
  std::size_t file_chunk_off = 0;
  bool file_reading = false;
  bool file_failed = false;

  std::size_t ChunkLeft() const { return file_chunk.size() - file_chunk_off; }
  void CloseFile() {
    if (file_fd >= 0) ::close(file_fd);
    file_fd = -1;
    file_left = 0;
    file_chunk.clear();
    file_chunk_off = 0;
  }

  std::size_t Unsent() const { return out.size() - out_off; }
  std::size_t Unread() const { return in.size() - in_off; }
};

}  // namespace

struct Http2Session::Impl {
  Impl(SessionIo& io, const Handler& handler, const ServerOptions& options, ConnectionInfo info,
       Http2Limits limits)
      : io(io), handler(handler), options(options), info(std::move(info)), limits(limits) {}

  SessionIo& io;
  const Handler& handler;
  const ServerOptions& options;
  ConnectionInfo info;
  Http2Limits limits;

  nghttp2_session* session = nullptr;
  Http2Host host;

  std::mutex mutex;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Stream>> dirty;
  bool wake_pending = false;
  std::size_t connection_credit = 0;  // input of closed streams to grant back
  // Handlers posted to the pool and not yet returned.
  std::size_t active_handlers = 0;
  // The session is over: no further stream, every handler sees its stream
  // closed; the last one to return releases the session.
  bool ended = false;

  // Output not yet taken by the connection.
  std::string output;
  std::size_t output_off = 0;

  // ---- Handler side -------------------------------------------------------

  // Queues `stream` for the session thread and wakes it. Lock held.
  void MarkDirty(const std::shared_ptr<Stream>& stream) {
    if (!stream->dirty) {
      stream->dirty = true;
      dirty.push_back(stream);
    }
    Wake();
  }

  void Wake() {
    if (wake_pending || ended) return;
    wake_pending = true;
    host.wake();
  }

  class Exchange : public BodyReader, public ResponseWriter {
   public:
    Exchange(Impl& impl, std::shared_ptr<Stream> stream)
        : impl_(impl), stream_(std::move(stream)), head_(stream_->request.method == "HEAD") {}

    std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
      std::unique_lock lock(impl_.mutex);
      Stream& s = *stream_;
      auto deadline = Clock::now() + impl_.options.stall_timeout;
      while (s.Unread() == 0 && !s.in_end && !s.closed) {
        if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout && s.Unread() == 0 &&
            !s.in_end && !s.closed) {
          error = std::make_error_code(std::errc::timed_out);
          RequestReset(NGHTTP2_CANCEL);
          return 0;
        }
      }
      if (s.Unread() > 0 && size > 0) {
        std::size_t n = std::min(size, s.Unread());
        std::memcpy(buffer, s.in.data() + s.in_off, n);
        s.in_off += n;
        if (s.in_off == s.in.size()) {
          s.in.clear();
          s.in_off = 0;
        }
        if (!s.closed) {
          s.credit += n;
          if (s.credit >= kCreditStep || s.Unread() == 0) impl_.MarkDirty(stream_);
        }
        return n;
      }
      if (s.closed && !s.in_end) {
        error = std::make_error_code(std::errc::connection_reset);
      }
      return 0;
    }

    Headers& Header() override { return header_; }

    void WriteHeader(int status) override {
      if (committed_) return;
      if (status >= 100 && status < 200) return;  // interim replies are not offered
      if (status < 100 || status > 999) status = 500;
      committed_ = true;
      status_ = status;
      body_allowed_ = StatusAllowsBody(status);
      std::string length = header_.Get("Content-Length");
      if (!length.empty()) {
        std::int64_t value = -1;
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
        if (ec == std::errc() && end == length.data() + length.size() && value >= 0) {
          declared_length_ = value;
        } else {
          header_.Del("Content-Length");
        }
      }
      std::lock_guard lock(impl_.mutex);
      stream_->status = status;
      stream_->headers = header_;
    }

    bool Write(std::string_view data) override {
      if (!committed_) WriteHeader(200);
      if (failed_ || !body_allowed_) return false;
      if (declared_length_ &&
          written_ + static_cast<std::int64_t>(data.size()) > *declared_length_) {
        return false;
      }
      written_ += static_cast<std::int64_t>(data.size());
      if (head_) return true;
      std::unique_lock lock(impl_.mutex);
      Stream& s = *stream_;
      while (!data.empty()) {
        auto deadline = Clock::now() + impl_.options.stall_timeout;
        while ((s.Unsent() >= impl_.limits.stream_output_buffer || s.file_left > 0) && !s.closed) {
          // Full: the session must be sending (or allowed to send) this stream.
          EnsureSubmitted(true);
          if (s.deferred) impl_.MarkDirty(stream_);
          if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout &&
              (s.Unsent() >= impl_.limits.stream_output_buffer || s.file_left > 0) && !s.closed) {
            RequestReset(NGHTTP2_CANCEL);
            failed_ = true;
            return false;
          }
        }
        if (s.closed || s.reset_wanted) {
          failed_ = true;
          return false;
        }
        std::size_t room = impl_.limits.stream_output_buffer - s.Unsent();
        std::size_t n = std::min(room, data.size());
        s.out.append(data.data(), n);
        data.remove_prefix(n);
        if (s.submitted && s.deferred) impl_.MarkDirty(stream_);
      }
      return true;
    }

    bool Flush() override {
      if (!committed_) WriteHeader(200);
      if (failed_) return false;
      std::lock_guard lock(impl_.mutex);
      if (stream_->closed) {
        failed_ = true;
        return false;
      }
      EnsureSubmitted(body_allowed_ && !head_);
      if (stream_->deferred) impl_.MarkDirty(stream_);
      return true;
    }

    bool ClientGone() override {
      std::lock_guard lock(impl_.mutex);
      if (stream_->closed || stream_->reset_wanted) failed_ = true;
      return failed_;
    }

    bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
      if (!committed_) WriteHeader(200);
      if (failed_ || !body_allowed_ || length < 0) return false;
      if (head_) {
        if (declared_length_ && written_ + length > *declared_length_) return false;
        written_ += length;
        return true;
      }
      if (declared_length_ && written_ + length > *declared_length_) return false;
      written_ += length;
      if (length == 0) return true;
      // The session sends the range itself, after the bytes already
      // buffered, from a descriptor of its own: the handler returns at once
      // (a range still in flight from an earlier call goes first).
      std::unique_lock lock(impl_.mutex);
      Stream& s = *stream_;
      std::int64_t seen = s.file_left;
      auto deadline = Clock::now() + impl_.options.stall_timeout;
      while (s.file_left > 0 && !s.closed && !s.file_failed && !s.reset_wanted) {
        if (s.changed.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        if (s.file_left == seen) break;  // no progress for the stall time
        seen = s.file_left;
        deadline = Clock::now() + impl_.options.stall_timeout;
      }
      int copy = -1;
      if (s.file_left == 0 && !s.closed && !s.file_failed && !s.reset_wanted) {
        copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      }
      if (copy < 0) {
        RequestReset(NGHTTP2_CANCEL);
        failed_ = true;
        return false;
      }
      s.file_fd = copy;
      s.file_offset = offset;
      s.file_left = length;
      EnsureSubmitted(true);
      if (s.deferred) impl_.MarkDirty(stream_);
      return true;
    }

    bool HeaderWritten() const override { return committed_; }
    int Status() const override { return committed_ ? status_ : 200; }

    bool Abort() override {
      committed_ = true;
      failed_ = true;
      std::lock_guard lock(impl_.mutex);
      RequestReset(NGHTTP2_INTERNAL_ERROR);
      return true;
    }

    // Completes the reply after the handler returned.
    void Finish() {
      if (!committed_) WriteHeader(200);
      std::lock_guard lock(impl_.mutex);
      Stream& s = *stream_;
      s.handler_done = true;
      // Unread request body is of no further use: grant it back.
      if (!s.closed) {
        s.credit += s.Unread();
        s.in.clear();
        s.in_off = 0;
        s.discard_input = true;
      }
      if (!failed_ && declared_length_ && !head_ && body_allowed_ &&
          written_ != *declared_length_) {
        RequestReset(NGHTTP2_INTERNAL_ERROR);  // the client must not take it as complete
      }
      if (!s.submitted && !s.submit_wanted && !head_ && body_allowed_ && !declared_length_) {
        // The whole reply is known: send it with its length.
        s.headers.Set("Content-Length", std::to_string(written_));
      }
      EnsureSubmitted(body_allowed_ && !head_ && written_ > 0);
      s.out_end = true;
      impl_.MarkDirty(stream_);
    }

   private:
    // Lock held.
    void EnsureSubmitted(bool with_body) {
      Stream& s = *stream_;
      if (s.submit_wanted) return;
      s.submit_wanted = true;
      s.with_body = with_body;
      impl_.MarkDirty(stream_);
    }

    // Lock held.
    void RequestReset(std::uint32_t code) {
      Stream& s = *stream_;
      if (s.reset_wanted || s.closed) return;
      s.reset_wanted = true;
      s.reset_code = code;
      impl_.MarkDirty(stream_);
    }

    Impl& impl_;
    std::shared_ptr<Stream> stream_;
    const bool head_;
    Headers header_;
    int status_ = 200;
    bool committed_ = false;
    bool body_allowed_ = true;
    bool failed_ = false;
    std::optional<std::int64_t> declared_length_;
    std::int64_t written_ = 0;
  };

  void Serve(const std::shared_ptr<Stream>& stream) {
    Request& request = stream->request;
    Exchange exchange(*this, stream);
    request.body = &exchange;
    auto target = ParseRequestTarget(request.target);
    if (!target) {
      PlainError(exchange, "400 Bad Request", 400);
    } else {
      request.raw_path = std::move(target->raw_path);
      request.path = std::move(target->path);
      request.raw_query = std::move(target->raw_query);
      request.query = ParseQuery(request.raw_query);
      try {
        handler(exchange, request);
      } catch (const std::exception& e) {
        LOG(ERROR) << "handler for " << request.method << " " << request.target
                   << " failed: " << e.what();
        if (!exchange.HeaderWritten()) PlainError(exchange, "Internal Server Error", 500);
      }
    }
    exchange.Finish();
  }

  // Hands a complete request header to a worker. Lock held.
  void Dispatch(const std::shared_ptr<Stream>& stream) {
    Request& request = stream->request;
    request.method = stream->method;
    request.target = stream->path;
    if (!stream->cookies.empty()) request.headers.Add("Cookie", stream->cookies);
    if (!stream->authority.empty() && !request.headers.Has("Host")) {
      request.headers.Add("Host", stream->authority);
    }
    std::string length = request.headers.Get("Content-Length");
    if (!length.empty()) {
      std::int64_t value = -1;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
      if (ec == std::errc() && end == length.data() + length.size() && value >= 0) {
        request.content_length = value;
      }
    }
    request.remote_addr = info.remote_addr;
    request.protocol = "HTTP/2.0";
    request.tls = info.tls;
    request.peer_certificates = info.peer_certificates;

    ++active_handlers;
    last_request = Clock::now();
    bool posted = host.pool->Post([this, stream] { RunHandler(stream); });
    if (!posted) {
      // Every worker busy and the queue full: the client may retry the
      // stream, on this connection or another.
      --active_handlers;
      if (options.stats) options.stats->refused_busy.fetch_add(1, std::memory_order_relaxed);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    }
  }

  // Worker thread: one stream's handler, then the session's release if it
  // ended meanwhile and this was its last handler.
  void RunHandler(const std::shared_ptr<Stream>& stream) {
    bool closed;
    {
      std::lock_guard lock(mutex);
      closed = stream->closed;
    }
    if (!closed) {
      InProgress counted(options.stats.get());
      Serve(stream);
    }
    std::function<void()> release;
    {
      std::lock_guard lock(mutex);
      --active_handlers;
      if (ended && active_handlers == 0) release = host.release;
    }
    // The session may be gone once this returns: nothing of it is touched.
    if (release) release();
  }

  // ---- nghttp2 callbacks (session thread, lock held) ----------------------

  static Impl& Of(void* user_data) { return *static_cast<Impl*>(user_data); }

  std::shared_ptr<Stream> Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Impl& impl = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (impl.active_handlers >= impl.limits.max_concurrent_streams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    impl.streams[stream->id] = stream;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
    Impl& impl = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = impl.Find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), name_length);
    std::string_view v(reinterpret_cast<const char*>(value), value_length);
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > impl.options.max_header_size) {
      stream->too_large = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    if (n == ":method") {
      stream->method = v;
    } else if (n == ":path") {
      stream->path = v;
    } else if (n == ":authority") {
      stream->authority = v;
    } else if (!n.empty() && n.front() == ':') {
      // :scheme and others: nothing a handler needs
    } else if (n == "cookie") {
      if (!stream->cookies.empty()) stream->cookies += "; ";
      stream->cookies += v;
    } else {
      stream->request.headers.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& impl = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = impl.Find(frame->hd.stream_id);
    if (!stream) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) {
      stream->in_end = true;
      stream->changed.notify_all();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      impl.Dispatch(stream);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t length, void* user) {
    Impl& impl = Of(user);
    auto stream = impl.Find(stream_id);
    if (!stream || stream->discard_input) {
      nghttp2_session_consume(session, stream_id, length);
      return 0;
    }
    stream->in.append(reinterpret_cast<const char*>(data), length);
    stream->changed.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    Impl& impl = Of(user);
    auto stream = impl.Find(stream_id);
    if (!stream) return 0;
    stream->closed = true;
    if (!stream->file_reading) stream->CloseFile();
    impl.connection_credit += stream->credit + stream->Unread();
    stream->credit = 0;
    stream->in.clear();
    stream->in_off = 0;
    stream->changed.notify_all();
    impl.streams.erase(stream_id);
    impl.last_request = Clock::now();
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& impl = Of(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto stream = impl.Find(frame->hd.stream_id);
    // The reply is complete but the client is still sending a body nobody
    // reads: tell it to stop.
    if (stream && !stream->in_end && !stream->reset_wanted) {
      stream->reset_wanted = true;
      stream->reset_code = NGHTTP2_NO_ERROR;
      impl.MarkDirty(stream);
    }
    return 0;
  }

  static ssize_t ReadReply(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s.Unsent());
    if (n > 0) {
      std::memcpy(buffer, s.out.data() + s.out_off, n);
      s.out_off += n;
      if (s.out_off == s.out.size()) {
        s.out.clear();
        s.out_off = 0;
      } else if (s.out_off >= s.out.size() / 2) {
        s.out.erase(0, s.out_off);
        s.out_off = 0;
      }
      s.changed.notify_all();
    } else if (s.file_left > 0) {
      Impl& impl = Of(user);
      if (s.ChunkLeft() == 0 && !s.file_reading && !s.file_failed) impl.ReadFileChunk(stream_id);
      if (s.file_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // short or unreadable
      n = std::min(length, s.ChunkLeft());
      std::memcpy(buffer, s.file_chunk.data() + s.file_chunk_off, n);
      s.file_chunk_off += n;
      s.file_left -= static_cast<std::int64_t>(n);
      if (n > 0 && s.ChunkLeft() == 0) {
        s.file_chunk.clear();
        s.file_chunk_off = 0;
        s.changed.notify_all();  // progress, for a waiting handler's stall check
        if (s.file_left == 0) {
          s.CloseFile();
        } else if (!s.file_reading) {
          impl.ReadFileChunk(stream_id);  // the disk works while this goes out
        }
      }
    }
    if (s.out_end && s.Unsent() == 0 && s.file_left == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // Starts reading the next chunk of `stream_id`'s file range on the pool.
  // Lock held.
  void ReadFileChunk(std::int32_t stream_id) {
    auto stream = Find(stream_id);
    if (!stream) return;
    stream->file_reading = true;
    ++active_handlers;  // the task holds the session as a handler does
    if (host.pool->Post([this, stream] { FileChunkTask(stream); })) return;
    // Every worker busy: read here rather than stall the stream.
    --active_handlers;
    ReadChunk(*stream);
    stream->file_reading = false;
    if (stream->deferred) MarkDirty(stream);
  }

  // Reads the next chunk into the stream's buffer. The descriptor and the
  // offset are the reader's while file_reading is set.
  static void ReadChunk(Stream& s) {
    std::int64_t unread = s.file_left - static_cast<std::int64_t>(s.ChunkLeft());
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(unread, kFileChunk));
    std::string chunk(want, '\0');
    ssize_t got = want == 0 ? 0 : ::pread(s.file_fd, chunk.data(), want, s.file_offset);
    if (got <= 0) {
      s.file_failed = true;  // shorter than promised, or unreadable
      return;
    }
    chunk.resize(static_cast<std::size_t>(got));
    s.file_offset += got;
    s.file_chunk.append(chunk);
  }

  // Worker thread.
  void FileChunkTask(const std::shared_ptr<Stream>& stream) {
    Stream& s = *stream;
    std::int64_t unread;
    {
      std::lock_guard lock(mutex);
      unread = s.closed ? 0 : s.file_left - static_cast<std::int64_t>(s.ChunkLeft());
    }
    // The disk read runs without the lock: only this task touches the
    // descriptor and the offset meanwhile.
    std::string chunk;
    ssize_t got = 0;
    if (unread > 0) {
      chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(unread, kFileChunk)));
      got = ::pread(s.file_fd, chunk.data(), chunk.size(), s.file_offset);
    }
    std::function<void()> release;
    {
      std::lock_guard lock(mutex);
      s.file_reading = false;
      if (s.closed) {
        s.CloseFile();
      } else if (unread > 0) {
        if (got <= 0) {
          s.file_failed = true;
        } else {
          chunk.resize(static_cast<std::size_t>(got));
          s.file_offset += got;
          s.file_chunk.append(chunk);
        }
        MarkDirty(stream);
      }
      --active_handlers;
      if (ended && active_handlers == 0) release = host.release;
    }
    if (release) release();
  }

  // ---- Session thread -----------------------------------------------------

  // Applies what handlers asked for. Lock held.
  void ApplyRequests() {
    if (connection_credit > 0) {
      nghttp2_session_consume_connection(session, connection_credit);
      connection_credit = 0;
    }
    std::vector<std::shared_ptr<Stream>> work_list;
    work_list.swap(dirty);
    for (auto& stream : work_list) {
      Stream& s = *stream;
      s.dirty = false;
      if (s.closed) continue;
      if (s.credit > 0) {
        nghttp2_session_consume(session, s.id, s.credit);
        s.credit = 0;
      }
      if (s.reset_wanted) {
        if (!s.reset_sent) {
          s.reset_sent = true;
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, s.reset_code);
        }
        continue;
      }
      if (s.submit_wanted && !s.submitted) {
        s.submitted = true;
        Submit(stream);
      } else if (s.submitted && s.deferred &&
                 (s.Unsent() > 0 || s.ChunkLeft() > 0 || s.file_failed || s.out_end ||
                  (s.file_left > 0 && !s.file_reading))) {
        s.deferred = false;
        nghttp2_session_resume_data(session, s.id);
      }
    }
  }

  void Submit(const std::shared_ptr<Stream>& stream) {
    Stream& s = *stream;
    std::vector<std::string> texts;
    texts.reserve(2 + 2 * s.headers.All().size() + 2);
    texts.push_back(std::to_string(s.status));
    for (const auto& [name, value] : s.headers.All()) {
      if (IsConnectionSpecific(name)) continue;
      texts.push_back(LowerName(name));
      texts.push_back(CleanValue(value));
    }
    if (!s.headers.Has("Date")) {
      texts.push_back("date");
      texts.push_back(std::string(HttpDateNow()));
    }
    std::vector<nghttp2_nv> fields;
    fields.reserve(texts.size() / 2 + 1);
    auto field = [](std::string_view name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    fields.push_back(field(":status", texts[0]));
    for (std::size_t i = 1; i + 1 < texts.size(); i += 2) {
      fields.push_back(field(texts[i], texts[i + 1]));
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = ReadReply;
    int rc = nghttp2_submit_response(session, s.id, fields.data(), fields.size(),
                                     s.with_body ? &provider : nullptr);
    if (rc != 0) {
      VLOG(2) << "HTTP/2 reply on stream " << s.id << " refused: " << nghttp2_strerror(rc);
      s.reset_wanted = true;
      s.reset_sent = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  enum class Outcome { kContinue, kBlocked, kEnd };

  // Moves output to the connection until it would block.
  Outcome Send(bool& want_write) {
    want_write = false;
    for (;;) {
      while (output_off < output.size()) {
        std::size_t written = 0;
        IoStatus status = io.Write(output.data() + output_off, output.size() - output_off, written);
        if (status == IoStatus::kOk) {
          output_off += written;
          last_write = Clock::now();
          continue;
        }
        if (status == IoStatus::kWantWrite || status == IoStatus::kWantRead) {
          want_write = true;
          return Outcome::kBlocked;
        }
        return Outcome::kEnd;
      }
      output.clear();
      output_off = 0;
      {
        std::lock_guard lock(mutex);
        ApplyRequests();
        while (output.size() < kWriteBatch) {
          const std::uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(session, &data);
          if (n < 0) {
            VLOG(2) << "HTTP/2 session from " << info.remote_addr << ": " << nghttp2_strerror(n);
            return Outcome::kEnd;
          }
          if (n == 0) break;
          output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
      }
      if (output.empty()) return Outcome::kContinue;
    }
  }

  // Feeds what the connection has to nghttp2, a bounded amount per call.
  Outcome Receive(bool& progressed) {
    progressed = false;
    char buffer[kReadBuffer];
    for (int round = 0; round < 4; ++round) {
      std::size_t got = 0;
      IoStatus status = io.Read(buffer, sizeof buffer, got);
      if (status == IoStatus::kWantRead || status == IoStatus::kWantWrite) return Outcome::kBlocked;
      if (status != IoStatus::kOk) return Outcome::kEnd;
      progressed = true;
      std::lock_guard lock(mutex);
      ssize_t used =
          nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer), got);
      if (used < 0) {
        VLOG(2) << "HTTP/2 session from " << info.remote_addr << ": " << nghttp2_strerror(used);
        // Fatal: nghttp2 has queued GOAWAY where it could; send it and stop.
        if (used != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
          nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        }
        failed = true;
        return Outcome::kContinue;
      }
    }
    return Outcome::kContinue;
  }

  bool Idle() {
    std::lock_guard lock(mutex);
    return streams.empty() && active_handlers == 0;
  }

  // Sets the session up and queues its SETTINGS. False when nghttp2 could
  // not start one: the session is over.
  bool Start(Http2Host owner) {
    host = std::move(owner);
    last_request = last_write = Clock::now();
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (session == nullptr) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_size, UINT32_MAX))},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, limits.connection_window);
    return true;
  }

  // Ends the session: every handler sees its stream closed; released now
  // when none runs, else by the last one to return.
  Http2Session::Wait End() {
    std::function<void()> release;
    {
      std::lock_guard lock(mutex);
      if (ended) return {.ended = true};
      ended = true;
      for (auto& [id, stream] : streams) {
        stream->closed = true;
        if (!stream->file_reading) stream->CloseFile();
        stream->changed.notify_all();
      }
      if (active_handlers == 0) release = host.release;
    }
    if (release) release();
    return {.ended = true};
  }

  Http2Session::Wait Pump() {
    {
      std::lock_guard lock(mutex);
      if (ended) return {.ended = true};
      wake_pending = false;
    }
    bool want_write = false;
    for (int round = 0;; ++round) {
      Outcome sent = Send(want_write);
      if (sent == Outcome::kEnd) return End();
      if (failed && sent != Outcome::kBlocked) return End();  // GOAWAY flushed
      if (failed && Clock::now() - last_write > 1s) return End();
      bool over;
      {
        std::lock_guard lock(mutex);
        over = !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) &&
               output_off == output.size();
      }
      if (over) return End();
      // A bounded share of the owner's thread per call; what is left is
      // announced by the socket again (or by Pending, below).
      if (failed || round >= kRoundsPerPump) break;
      bool progressed = false;
      if (Receive(progressed) == Outcome::kEnd) return End();
      if (!progressed) break;
    }

    auto now = Clock::now();
    Clock::time_point deadline = now + 1s;
    if (want_write) {
      if (now - last_write > options.stall_timeout) {
        VLOG(2) << "HTTP/2 client " << info.remote_addr << " stopped reading";
        return End();
      }
      deadline = last_write + options.stall_timeout;
    } else if (Idle()) {
      // Idle time runs from the last request or stream end: frames such as
      // PING or SETTINGS do not keep a session open.
      if (now - last_request > options.idle_timeout) {
        if (goaway_sent) return End();
        {
          std::lock_guard lock(mutex);
          nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        }
        goaway_sent = true;
        failed = true;
        return Pump();
      }
      deadline = last_request + options.idle_timeout;
    }
    if (failed) deadline = std::min(deadline, last_write + 1s);
    if (io.Pending()) deadline = now;  // decrypted bytes wait inside the transport
    return {.read = !failed, .write = want_write, .deadline = deadline};
  }

  Http2Session::Wait Stop(bool cut) {
    if (cut || Idle()) return End();
    {
      // Streams in progress finish; the client opens no further one.
      std::lock_guard lock(mutex);
      if (!ended && !goaway_sent) {
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        goaway_sent = true;
      }
    }
    return Pump();
  }

  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  Clock::time_point last_request;
  Clock::time_point last_write;
  bool failed = false;  // ending: only the remaining output is sent
  bool goaway_sent = false;
};

Http2Session::Http2Session(SessionIo& io, const Handler& handler, const ServerOptions& options,
                           ConnectionInfo info, Http2Limits limits)
    : impl_(std::make_unique<Impl>(io, handler, options, std::move(info), limits)) {}

Http2Session::~Http2Session() = default;

bool Http2Session::Start(Http2Host host) { return impl_->Start(std::move(host)); }

Http2Session::Wait Http2Session::Pump() { return impl_->Pump(); }

Http2Session::Wait Http2Session::Stop(bool cut) { return impl_->Stop(cut); }

void Http2Session::Run() {
  // Declared before the pool, so they outlive the handlers that release.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return;
  {
    WorkerPool pool(WorkerPoolOptions{.max_threads = impl_->limits.max_concurrent_streams,
                                      .max_queued = impl_->limits.max_concurrent_streams});
    Http2Host host{
        .pool = &pool,
        .wake =
            [wake_fd] {
              std::uint64_t one = 1;
              [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
            },
        .release =
            [&] {
              std::lock_guard lock(mutex);
              released = true;
              changed.notify_all();
            },
    };
    Wait wait{.ended = !Start(std::move(host))};
    if (wait.ended) {
      released = true;
    } else {
      wait = Pump();
    }
    while (!wait.ended) {
      short events = static_cast<short>((wait.read ? POLLIN : 0) | (wait.write ? POLLOUT : 0));
      pollfd fds[2] = {{impl_->io.Fd(), events, 0}, {wake_fd, POLLIN, 0}};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - Clock::now());
      int n = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000)));
      if (n < 0 && errno != EINTR) {
        wait = impl_->End();
        break;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
      }
      if (n > 0 && (fds[0].revents & (POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
        wait = impl_->End();
        break;
      }
      wait = Pump();
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  }
  ::close(wake_fd);
}

}  // namespace platform::http::internal
