// Frame I/O of an HTTP/2 session and nghttp2's callbacks: bytes between
// the connection and nghttp2, requests assembled from HEADERS and DATA,
// reply headers and reply bytes pulled by nghttp2 (see http2_core.h). Owner
// thread; the callbacks run inside nghttp2 calls, with the session's lock
// held.
#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http2_core.h"

namespace platform::http::internal {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// The largest TLS record's content.
constexpr std::size_t kOneRecord = 16 * 1024;

// HTTP/2 forbids these fields in a message, so Submit leaves them out of a reply. Handlers choose
// their own spelling, hence the comparison without case.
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

// The next file chunk's size: what the peer's windows let go out next.
std::int64_t FileChunkSize(nghttp2_session* session, std::int32_t stream_id) {
  // The smaller window binds: 40000 on the stream and 10000 on the connection give 10000. nghttp2
  // reports 0 for a closed window and -1 for an unknown stream; the clamp lifts both to
  // kHttp2MinFileChunk, so a chunk can be read before the window opens.
  std::int64_t window =
      std::min<std::int64_t>(nghttp2_session_get_stream_remote_window_size(session, stream_id),
                             nghttp2_session_get_remote_window_size(session));
  return std::clamp<std::int64_t>(window, kHttp2MinFileChunk, kHttp2FileChunk);
}

}  // namespace

// nghttp2's callbacks, inside its calls from Send and Receive (owner
// thread, the lock held: see InNghttp2).
struct Http2SessionCore::Callbacks {
  static Http2SessionCore& Of(void* user_data) {
    return *static_cast<Http2SessionCore*>(user_data);
  }

  // Creates the stream that OnHeader fills and OnFrameRecv dispatches. A refused request gets no
  // entry in streams_, so Find gives the later callbacks null and they pass over it.
  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2SessionCore& impl = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Handlers are counted, not streams, because a handler can outlive a stream the client reset.
    // With a limit of 4 and four such handlers running, a fifth request is refused although
    // streams_ is empty. REFUSED_STREAM tells the client that nothing was processed, so it may
    // retry.
    if (impl.active_handlers_ >= impl.limits_.max_concurrent_streams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<Http2Stream>();
    stream->id = frame->hd.stream_id;
    stream->stall = StallClock(impl.options_.stall_timeout);
    impl.streams_[stream->id] = stream;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
    Http2SessionCore& impl = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = impl.Find(impl.InNghttp2(), frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), name_length);
    std::string_view v(reinterpret_cast<const char*>(value), value_length);
    // The 32 makes tiny fields count too: :method with GET adds 7 + 3 + 32 = 42. The field that
    // crosses the limit is not stored.
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > impl.options_.max_header_size) {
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
    Http2SessionCore& impl = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = impl.Find(impl.InNghttp2(), frame->hd.stream_id);
    if (!stream) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) {
      stream->in_end = true;
      stream->changed.notify_all();
    }
    // Dispatch comes at the end of the request's header block, while the body may still be on its
    // way. in_end is set before it, so a request without a body is complete from the start.
    // Trailers have another category: they can end the body above but start no second handler.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      impl.Dispatch(impl.InNghttp2(), stream);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t length, void* user) {
    Http2SessionCore& impl = Of(user);
    auto stream = impl.Find(impl.InNghttp2(), stream_id);
    // Bytes nobody will read are consumed at once, or they would keep the connection's window
    // short for the other streams. Kept bytes are not consumed here and stay charged to the
    // windows.
    if (!stream || stream->discard_input) {
      nghttp2_session_consume(session, stream_id, length);
      return 0;
    }
    stream->in.append(reinterpret_cast<const char*>(data), length);
    stream->changed.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    Http2SessionCore& impl = Of(user);
    auto stream = impl.Find(impl.InNghttp2(), stream_id);
    if (!stream) return 0;
    stream->closed = true;
    if (!stream->file_reading) stream->CloseFile();
    // Gives back what this body still holds of the connection's window: a credit of 1000 and 500
    // unread bytes add 1500. It must precede the swap below, which empties the unread input;
    // zeroing credit keeps it from being added twice.
    impl.connection_credit_ += stream->credit + stream->Unread();
    stream->credit = 0;
    // Buffers go now, not when the handler lets the stream go.
    std::string().swap(stream->in);
    stream->in_off = 0;
    stream->FreeOut();
    stream->changed.notify_all();
    impl.streams_.erase(stream_id);
    impl.last_request_ = Clock::now();
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2SessionCore& impl = Of(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto stream = impl.Find(impl.InNghttp2(), frame->hd.stream_id);
    // The reply is complete but the client is still sending a body nobody
    // reads: tell it to stop.
    if (stream && !stream->in_end && !stream->reset_wanted) {
      stream->reset_wanted = true;
      stream->reset_code = NGHTTP2_NO_ERROR;
      impl.MarkDirty(impl.InNghttp2(), stream);
    }
    return 0;
  }

  // nghttp2 calls this for the DATA frames of a reply, with length as the most one may carry.
  // Bytes of out are copied first; file bytes follow once out is empty and are only announced
  // here; with neither, the stream is deferred.
  static ssize_t ReadReply(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user) {
    Http2Stream& s = *static_cast<Http2Stream*>(source->ptr);
    std::size_t n = std::min(length, s.Unsent());
    if (n > 0) {
      std::memcpy(buffer, s.out.data() + s.out_off, n);
      s.out_off += n;
      s.stall.Progress();
      // The sent prefix is erased only once it reaches half of out, so few bytes move for many
      // sent. With 100000 bytes and frames of 16384, three frames leave out_off at 49152 and
      // nothing moves; the fourth brings 65536 and moves the remaining 34464.
      if (s.out_off == s.out.size()) {
        s.FreeOut();
      } else if (s.out_off >= s.out.size() / 2) {
        s.out.erase(0, s.out_off);
        s.out_off = 0;
      }
      s.changed.notify_all();
    } else if (s.file_left > 0) {
      Http2SessionCore& impl = Of(user);
      // ReadFileChunk may fill the chunk during the call, leave it to a worker or fail, so
      // file_failed and ChunkLeft are read after it. A chunk still empty makes n 0 and defers the
      // stream below.
      if (s.ChunkLeft() == 0 && !s.file_reading && !s.file_failed) {
        impl.ReadFileChunk(impl.InNghttp2(), stream_id, FileChunkSize(session, stream_id));
      }
      if (s.file_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // short or unreadable
      // Given to nghttp2 now; the bytes leave the chunk in SendFileData,
      // which nghttp2 calls for this frame next.
      n = std::min(length, s.ChunkLeft());
      // file_left falls now, while the chunk keeps its bytes until SendFileData takes them: with
      // 20000 left and 16384 in the chunk, a frame of 16384 makes file_left 3616 and leaves
      // ChunkLeft at 16384 in between.
      s.file_left -= static_cast<std::int64_t>(n);
      if (n > 0) {
        s.stall.Progress();
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      }
    }
    // EOF can ride on the last bytes, sparing an empty closing frame; it comes with n at 0 when
    // the reply ends after they went out.
    if (s.out_end && s.Unsent() == 0 && s.file_left == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header,
                      std::size_t length, nghttp2_data_source* source, void* user) {
    return Of(user).SendFileData(Of(user).InNghttp2(), *static_cast<Http2Stream*>(source->ptr),
                                 *frame, header, length);
  }
};

int Http2SessionCore::SendFileData(const Locked& locked, Http2Stream& s, const nghttp2_frame& frame,
                                   const std::uint8_t* header, std::size_t length) {
  Check(locked);
  constexpr std::size_t kFrameHeader = 9;
  // padlen includes the pad length byte itself: 5 gives one byte of value 4 and then four zeros, 1
  // gives a single byte of 0.
  std::size_t padding = frame.data.padlen;
  output_.append(reinterpret_cast<const char*>(header), kFrameHeader);
  if (padding > 0) output_ += static_cast<char>(padding - 1);
  output_.append(s.file.Data(), length);
  if (padding > 1) output_.append(padding - 1, '\0');
  s.file.Take(length);
  if (s.ChunkLeft() == 0) {
    s.changed.notify_all();  // progress, for a waiting handler's stall check
    // ReadReply has already subtracted this frame, so 0 means the range's last byte is in output_.
    if (s.file_left == 0) {
      s.CloseFile();
    } else if (!s.file_reading) {
      // The disk works while this goes out.
      ReadFileChunk(locked, s.id, FileChunkSize(session_, s.id));
    }
  }
  // A full batch goes to the connection before nghttp2 packs more.
  return output_.size() >= output_batch_ ? NGHTTP2_ERR_PAUSE : 0;
}

// ReadReply is not set here because Submit passes it along with each reply that has a body. Send
// pulls frames with nghttp2_session_mem_send, so no send callback is needed.
void Http2SessionCore::SetCallbacks(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::SendData);
}

// Callbacks receive only a void pointer, so the proof of the held lock reaches them through
// in_nghttp2_, which Send and Receive set around their nghttp2 calls and clear before the lock
// goes.
const Http2SessionCore::Locked& Http2SessionCore::InNghttp2() const {
  DCHECK(in_nghttp2_ != nullptr) << "an nghttp2 callback outside Send and Receive";
  return *in_nghttp2_;
}

std::shared_ptr<Http2Stream> Http2SessionCore::Find(const Locked& locked, std::int32_t id) {
  Check(locked);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Http2SessionCore::Submit(const Locked& locked, const std::shared_ptr<Http2Stream>& stream) {
  Check(locked);
  Http2Stream& s = *stream;
  // nghttp2_nv holds bare pointers into these strings, so fields is built only once texts is
  // complete; a vector that grew would move them. nghttp2 copies the fields on submit, so both
  // vectors may go at return.
  std::vector<std::string> texts;
  texts.reserve(2 + 2 * s.headers.All().size() + 2);
  // Index 0 is the status and name-value pairs start at 1. One header plus the date gives five
  // texts, so the loop below runs for i = 1 and 3.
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
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  fields.push_back(field(":status", texts[0]));
  for (std::size_t i = 1; i + 1 < texts.size(); i += 2) {
    fields.push_back(field(texts[i], texts[i + 1]));
  }
  s.stall.Progress();
  nghttp2_data_provider provider{};
  // A bare pointer: the shared_ptr in streams_ keeps the stream alive until OnStreamClose. Without
  // a provider, the HEADERS frame itself ends the reply.
  provider.source.ptr = stream.get();
  provider.read_callback = Callbacks::ReadReply;
  int rc = nghttp2_submit_response(session_, s.id, fields.data(), fields.size(),
                                   s.with_body ? &provider : nullptr);
  if (rc != 0) {
    VLOG(2) << "HTTP/2 reply on stream " << s.id << " refused: " << nghttp2_strerror(rc);
    s.reset_wanted = true;
    s.reset_sent = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

namespace {

// Holds a socket's partial segments while a Send writes its batches, so
// the TLS records leave in full segments with one push at the end rather
// than one per record (each push also wakes the peer).
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) {}
  ~Cork() {
    if (!on_) return;
    int off = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  void Set() {
    if (on_) return;
    int on = 1;
    // On a socket that is not TCP, such as a local pair, the call fails and on_ stays false, so
    // the destructor has nothing to undo.
    on_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  }

 private:
  int fd_;
  bool on_ = false;
};

}  // namespace

// Alternates between writing output_ and packing the next batch. The lock is held only while
// packing, so a slow Write does not keep handlers from it. When blocked, output_off_ marks where
// the next Send resumes before it packs anything new.
Http2SessionCore::Outcome Http2SessionCore::Send(bool& want_write) {
  want_write = false;
  Cork cork(io_.Fd());
  for (;;) {
    // Only output_ of several records gains (a small reply's one record
    // would pay two system calls for nothing).
    if (output_.size() - output_off_ > kOneRecord) cork.Set();
    while (output_off_ < output_.size()) {
      std::size_t written = 0;
      IoStatus status =
          io_.Write(output_.data() + output_off_, output_.size() - output_off_, written);
      if (status == IoStatus::kOk) {
        output_off_ += written;
        last_write_ = Clock::now();
        continue;
      }
      if (status == IoStatus::kWantWrite || status == IoStatus::kWantRead) {
        want_write = true;
        return Outcome::kBlocked;
      }
      return Outcome::kEnd;
    }
    output_.clear();
    output_off_ = 0;
    TakeOutputRoom();
    {
      Locked locked = Lock();
      ApplyRequests(locked);
      in_nghttp2_ = &locked;
      // The size is tested between frames, so a batch can pass output_batch_ by part of a frame;
      // with a batch of 1, the first frame ends the loop.
      while (output_.size() < output_batch_) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          in_nghttp2_ = nullptr;
          VLOG(2) << "HTTP/2 session from " << info_.remote_addr << ": " << nghttp2_strerror(n);
          return Outcome::kEnd;
        }
        // 0 also comes after SendFileData appended frames itself and paused, so output_, not n,
        // decides below whether there is more to write.
        if (n == 0) break;
        output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      in_nghttp2_ = nullptr;
    }
    if (output_.empty()) return Outcome::kContinue;
  }
}

void Http2SessionCore::TakeOutputRoom() {
  if (!output_held_) {
    output_held_ = budget_.Take(0, kOutputRoom);
    // Spent: a frame at a time, which needs no more than a frame's room.
    output_batch_ = output_held_ ? kWriteBatch : 1;
    if (output_held_) output_.reserve(kOutputRoom);
  }
}

void Http2SessionCore::ReleaseOutput() {
  // clear would keep the capacity; the swap frees it before the hold goes back to the budget.
  // Bytes not yet written are lost.
  std::string().swap(output_);
  output_off_ = 0;
  output_held_.Reset();
}

// Takes in at most 4 * 64 KiB = 256 KiB a call, so one busy connection cannot keep the owner
// thread; kContinue can therefore mean that more input waits.
Http2SessionCore::Outcome Http2SessionCore::Receive(bool& progressed) {
  progressed = false;
  char buffer[kReadBuffer];
  for (int round = 0; round < 4; ++round) {
    std::size_t got = 0;
    IoStatus status = io_.Read(buffer, sizeof buffer, got);
    if (status == IoStatus::kWantRead || status == IoStatus::kWantWrite) return Outcome::kBlocked;
    if (status != IoStatus::kOk) return Outcome::kEnd;
    progressed = true;
    ssize_t used;
    {
      Locked locked = Lock();
      in_nghttp2_ = &locked;
      used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer), got);
      in_nghttp2_ = nullptr;
    }
    // Runs without the lock and before the error check, so requests dispatched ahead of a bad
    // frame are still handed on.
    PostDispatched();
    if (used < 0) {
      Locked locked = Lock();
      VLOG(2) << "HTTP/2 session from " << info_.remote_addr << ": " << nghttp2_strerror(used);
      // Fatal: nghttp2 has queued GOAWAY where it could; send it and stop.
      if (used != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      }
      failed_ = true;
      return Outcome::kContinue;
    }
  }
  return Outcome::kContinue;
}

}  // namespace platform::http::internal
