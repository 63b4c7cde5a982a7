// Requests handed to the pool and the handler's side of a stream; see
// http2_exchange.h and http2_core.h.
#include "platform/http/http2_exchange.h"

#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http2_core.h"
#include "platform/http/worker_pool.h"

namespace platform::http::internal {

namespace {

// Read body bytes are granted back in steps of this size (or when the
// stream's buffer runs empty), not one WINDOW_UPDATE per read.
constexpr std::size_t kCreditStep = 32 * 1024;
// File ranges up to this size are copied into the reply by the handler.
constexpr std::size_t kInlineFileBytes = 16 * 1024;
// How often a Write that found the reply-byte budget spent looks again.
constexpr auto kBudgetRetry = std::chrono::milliseconds(10);
// Bytes of a file range sent by the handler's worker read per step.
constexpr std::int64_t kFileHereStep = 64 * 1024;

// Reads `out.size()` bytes at `offset`; false when the file is shorter or
// unreadable.
bool ReadFully(int fd, std::int64_t offset, std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<std::int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// One wait for the stream to change: in place until `prompt`, after that
// (a slow client) aside until `deadline`. False only when the deadline
// passed; the caller checks the stream again either way.
bool WaitOnClient(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                  Clock::time_point prompt, Clock::time_point deadline,
                  std::optional<ClientWait>& aside) {
  if (!aside) {
    if (changed.wait_until(lock, prompt) == std::cv_status::timeout) aside.emplace();
    return true;
  }
  return changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

}  // namespace

Http2Exchange::Http2Exchange(Http2SessionCore& core, std::shared_ptr<Http2Stream> stream)
    : core_(core), stream_(std::move(stream)), head_(stream_->request.method == "HEAD") {}

std::size_t Http2Exchange::Read(char* buffer, std::size_t size, std::error_code& error) {
  Http2SessionCore::Locked locked = core_.Lock();
  Http2Stream& s = *stream_;
  StallClock stall(core_.options().stall_timeout);
  auto prompt = Clock::now() + kClientPromptWait;
  std::optional<ClientWait> aside;  // once the client is slow
  while (s.Unread() == 0 && !s.in_end && !s.closed) {
    if (!WaitOnClient(s.changed, locked.lock(), prompt, stall.Deadline(), aside) &&
        s.Unread() == 0 && !s.in_end && !s.closed) {
      error = std::make_error_code(std::errc::timed_out);
      RequestReset(locked, NGHTTP2_CANCEL);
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
      if (s.credit >= kCreditStep || s.Unread() == 0) core_.MarkDirty(locked, stream_);
    }
    return n;
  }
  if (s.closed && !s.in_end) {
    error = std::make_error_code(std::errc::connection_reset);
  }
  return 0;
}

void Http2Exchange::WriteHeader(int status) {
  if (committed_) return;
  if (status >= 100 && status < 200) return;  // interim replies are not offered
  if (status < 100 || status > 999) status = 500;
  committed_ = true;
  status_ = status;
  body_allowed_ = StatusAllowsBody(status);
  declared_length_ = DeclaredLength(header_);
  Http2SessionCore::Locked locked = core_.Lock();
  stream_->status = status;
  stream_->headers = header_;
}

bool Http2Exchange::Write(std::string_view data) {
  if (!committed_) WriteHeader(200);
  if (failed_ || !body_allowed_) return false;
  if (declared_length_ && written_ + static_cast<std::int64_t>(data.size()) > *declared_length_) {
    return false;
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (head_) return true;
  Http2SessionCore::Locked locked = core_.Lock();
  Http2Stream& s = *stream_;
  std::optional<ClientWait> aside;  // the client takes the reply slowly
  StallClock stall(core_.options().stall_timeout);
  while (!data.empty()) {
    stall.Progress();  // a piece went into the buffer
    Clock::time_point deadline = stall.Deadline();
    auto prompt = Clock::now() + kClientPromptWait;
    while ((s.Unsent() >= core_.limits().stream_output_buffer || s.file_left > 0) && !s.closed) {
      // Full: the session must be sending (or allowed to send) this stream.
      EnsureSubmitted(locked, true);
      if (s.deferred) core_.MarkDirty(locked, stream_);
      if (!WaitOnClient(s.changed, locked.lock(), prompt, deadline, aside) &&
          (s.Unsent() >= core_.limits().stream_output_buffer || s.file_left > 0) && !s.closed) {
        RequestReset(locked, NGHTTP2_CANCEL);
        failed_ = true;
        return false;
      }
    }
    if (s.closed || s.reset_wanted || !HoldOutRoom(locked, deadline)) {
      failed_ = true;
      return false;
    }
    std::size_t room = core_.limits().stream_output_buffer - s.Unsent();
    std::size_t n = std::min(room, data.size());
    s.out.append(data.data(), n);
    data.remove_prefix(n);
    if (s.submitted && s.deferred) core_.MarkDirty(locked, stream_);
  }
  return true;
}

bool Http2Exchange::HoldOutRoom(Http2SessionCore::Locked& locked,
                                std::chrono::steady_clock::time_point deadline) {
  Http2Stream& s = *stream_;
  while (!s.out_held) {
    s.out_held = core_.budget().Take(0, core_.limits().stream_output_buffer);
    if (s.out_held) break;
    // Nobody announces room given back elsewhere in the process: look
    // again shortly, up to the stall limit.
    auto now = Clock::now();
    if (now >= deadline) {
      VLOG(2) << "HTTP/2 stream " << s.id << " found no reply-byte budget left";
      RequestReset(locked, s.submitted ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
      return false;
    }
    s.changed.wait_until(locked.lock(), std::min(deadline, now + kBudgetRetry));
    if (s.closed || s.reset_wanted) return false;
  }
  return true;
}

bool Http2Exchange::Flush() {
  if (!committed_) WriteHeader(200);
  if (failed_) return false;
  Http2SessionCore::Locked locked = core_.Lock();
  if (stream_->closed) {
    failed_ = true;
    return false;
  }
  EnsureSubmitted(locked, body_allowed_ && !head_);
  if (stream_->deferred) core_.MarkDirty(locked, stream_);
  return true;
}

bool Http2Exchange::ClientGone() {
  Http2SessionCore::Locked locked = core_.Lock();
  if (stream_->closed || stream_->reset_wanted) failed_ = true;
  return failed_;
}

bool Http2Exchange::SendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (!committed_) WriteHeader(200);
  if (failed_ || !body_allowed_ || length < 0) return false;
  if (head_) {
    if (declared_length_ && written_ + length > *declared_length_) return false;
    written_ += length;
    return true;
  }
  if (declared_length_ && written_ + length > *declared_length_) return false;
  // A small range is read here, on the handler's worker, and goes out as
  // written bytes: no descriptor to copy and no read task to wait for.
  if (length <= static_cast<std::int64_t>(kInlineFileBytes))
    return SendFileHere(fd, offset, length);
  // The session sends the range itself, after the bytes already
  // buffered, from a descriptor of its own: the handler returns at once
  // (a range still in flight from an earlier call goes first).
  Http2SessionCore::Locked locked = core_.Lock();
  Http2Stream& s = *stream_;
  std::int64_t seen = s.file_left;
  StallClock stall(core_.options().stall_timeout);
  while (s.file_left > 0 && !s.closed && !s.file_failed && !s.reset_wanted) {
    if (s.changed.wait_until(locked.lock(), stall.Deadline()) != std::cv_status::timeout) continue;
    if (s.file_left == seen) break;  // no progress for the stall time
    seen = s.file_left;
    stall.Progress();
  }
  if (s.file_left > 0 || s.closed || s.file_failed || s.reset_wanted) {
    RequestReset(locked, NGHTTP2_CANCEL);
    failed_ = true;
    return false;
  }
  if (!s.file.Open(core_.budget(), fd, offset, length,
                   static_cast<std::size_t>(std::min<std::int64_t>(length, kHttp2FileChunk)),
                   core_.files())) {
    // The budget has no descriptor or chunk left for the session: this
    // worker sends the range and waits on the client.
    locked.lock().unlock();
    return SendFileHere(fd, offset, length);
  }
  written_ += length;
  s.file_left = length;
  s.file_failed = false;
  EnsureSubmitted(locked, true);
  if (s.deferred) core_.MarkDirty(locked, stream_);
  return true;
}

bool Http2Exchange::SendFileHere(int fd, std::int64_t offset, std::int64_t length) {
  std::string bytes;
  while (length > 0) {
    bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, kFileHereStep)));
    if (!ReadFully(fd, offset, bytes)) {
      Http2SessionCore::Locked locked = core_.Lock();
      RequestReset(locked, NGHTTP2_CANCEL);
      failed_ = true;
      return false;
    }
    if (!Write(bytes)) return false;
    offset += static_cast<std::int64_t>(bytes.size());
    length -= static_cast<std::int64_t>(bytes.size());
  }
  return true;
}

bool Http2Exchange::Abort() {
  committed_ = true;
  failed_ = true;
  Http2SessionCore::Locked locked = core_.Lock();
  RequestReset(locked, NGHTTP2_INTERNAL_ERROR);
  return true;
}

void Http2Exchange::Finish() {
  if (!committed_) WriteHeader(200);
  Http2SessionCore::Locked locked = core_.Lock();
  Http2Stream& s = *stream_;
  s.handler_done = true;
  // Unread request body is of no further use: grant it back.
  if (!s.closed) {
    s.credit += s.Unread();
    s.in.clear();
    s.in_off = 0;
    s.discard_input = true;
  }
  if (!failed_ && declared_length_ && !head_ && body_allowed_ && written_ != *declared_length_) {
    RequestReset(locked, NGHTTP2_INTERNAL_ERROR);  // the client must not take it as complete
  }
  if (!s.submitted && !s.submit_wanted && !head_ && body_allowed_ && !declared_length_) {
    // The whole reply is known: send it with its length.
    s.headers.Set("Content-Length", std::to_string(written_));
  }
  EnsureSubmitted(locked, body_allowed_ && !head_ && written_ > 0);
  s.out_end = true;
  core_.MarkDirty(locked, stream_);
}

void Http2Exchange::EnsureSubmitted(const Http2SessionCore::Locked& locked, bool with_body) {
  Http2Stream& s = *stream_;
  if (s.submit_wanted) return;
  s.submit_wanted = true;
  s.with_body = with_body;
  core_.MarkDirty(locked, stream_);
}

void Http2Exchange::RequestReset(const Http2SessionCore::Locked& locked, std::uint32_t code) {
  Http2Stream& s = *stream_;
  if (s.reset_wanted || s.closed) return;
  s.reset_wanted = true;
  s.reset_code = code;
  core_.MarkDirty(locked, stream_);
}

void Http2SessionCore::Serve(const std::shared_ptr<Http2Stream>& stream) {
  Request& request = stream->request;
  Http2Exchange exchange(*this, stream);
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
      handler_(exchange, request);
    } catch (const std::exception& e) {
      LOG(ERROR) << "handler for " << request.method << " " << request.target
                 << " failed: " << e.what();
      if (!exchange.HeaderWritten()) PlainError(exchange, "Internal Server Error", 500);
    }
  }
  exchange.Finish();
}

// Hands a complete request header to a worker. Lock held.
void Http2SessionCore::Dispatch(const Locked& locked, const std::shared_ptr<Http2Stream>& stream) {
  Check(locked);
  Request& request = stream->request;
  request.method = stream->method;
  request.target = stream->path;
  if (!stream->cookies.empty()) request.headers.Add("Cookie", stream->cookies);
  if (!stream->authority.empty() && !request.headers.Has("Host")) {
    request.headers.Add("Host", stream->authority);
  }
  request.content_length = ParseContentLength(request.headers.Get("Content-Length"));
  request.remote_addr = info_.remote_addr;
  request.protocol = "HTTP/2.0";
  request.tls = info_.tls;
  request.peer_certificates = info_.peer_certificates;

  TaskPosted(locked);
  last_request_ = Clock::now();
  // Posted once the lock is released: a worker that starts at once would
  // only wait for it.
  to_post_.push_back(stream);
}

void Http2SessionCore::PostDispatched() {
  std::vector<std::shared_ptr<Http2Stream>> streams_to_post;
  {
    Locked locked = Lock();
    streams_to_post.swap(to_post_);
  }
  for (auto& stream : streams_to_post) {
    {
      // Reset by the client in the same read as its request (a rapid
      // reset): nothing to run, and no queue place taken from others.
      Locked locked = Lock();
      if (stream->closed) {
        TaskDropped(locked);
        continue;
      }
    }
    std::function<void()> task = [this, stream] { RunHandler(stream); };
    if (host_.seat && host_.seat(task)) continue;
    if (host_.pool->Post(std::move(task))) continue;
    // Every worker busy and the queue full: the client may retry the
    // stream, on this connection or another.
    Locked locked = Lock();
    TaskDropped(locked);
    if (options_.stats) options_.stats->refused_busy.fetch_add(1, std::memory_order_relaxed);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
  }
}

// Worker thread: one stream's handler, then the session's release if it
// ended meanwhile and this was its last handler.
void Http2SessionCore::RunHandler(const std::shared_ptr<Http2Stream>& stream) {
  bool closed;
  {
    Locked locked = Lock();
    closed = stream->closed;
  }
  if (!closed) {
    InProgress counted(options_.stats.get());
    Serve(stream);
  }
  std::function<void()> release;
  {
    Locked locked = Lock();
    release = TaskEnded(locked);
  }
  // The session may be gone once this returns: nothing of it is touched.
  if (release) release();
}

}  // namespace platform::http::internal
