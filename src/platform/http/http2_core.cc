// Stepping an HTTP/2 session: set-up, one Pump after another from the
// owner, the time limits, and the end (see http2_core.h).
#include "platform/http/http2_core.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <iterator>

namespace platform::http::internal {

namespace {

using namespace std::chrono_literals;

// Read-and-write rounds of one Pump, so one busy connection cannot hold the
// reactor thread (each round reads up to 4 x 64 KiB).
constexpr int kRoundsPerPump = 8;

}  // namespace

Http2SessionCore::~Http2SessionCore() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2SessionCore::Check([[maybe_unused]] const Locked& locked) const {
  DCHECK(locked.lock_.owns_lock() && locked.lock_.mutex() == &mutex_)
      << "the session's lock is not held";
}

void Http2SessionCore::MarkDirty(const Locked& locked, const std::shared_ptr<Http2Stream>& stream) {
  Check(locked);
  if (!stream->dirty) {
    stream->dirty = true;
    dirty_.push_back(stream);
  }
  Wake(locked);
}

void Http2SessionCore::Wake(const Locked& locked) {
  Check(locked);
  if (wake_pending_ || ended_) return;
  wake_pending_ = true;
  host_.wake();
}

void Http2SessionCore::TaskPosted(const Locked& locked) {
  Check(locked);
  ++active_handlers_;
}

void Http2SessionCore::TaskDropped(const Locked& locked) {
  Check(locked);
  --active_handlers_;
}

std::function<void()> Http2SessionCore::TaskEnded(const Locked& locked) {
  Check(locked);
  --active_handlers_;
  // A worker is free: file reads waiting for one ask again now.
  if (!file_retry_.empty()) {
    file_retry_at_ = Clock::now();
    Wake(locked);
  }
  return ended_ && active_handlers_ == 0 ? host_.release : nullptr;
}

void Http2SessionCore::ApplyRequests(const Locked& locked) {
  Check(locked);
  if (connection_credit_ > 0) {
    nghttp2_session_consume_connection(session_, connection_credit_);
    connection_credit_ = 0;
  }
  std::vector<std::shared_ptr<Http2Stream>> work_list;
  work_list.swap(dirty_);
  for (auto& stream : work_list) {
    Http2Stream& s = *stream;
    s.dirty = false;
    if (s.closed) continue;
    if (s.credit > 0) {
      nghttp2_session_consume(session_, s.id, s.credit);
      s.credit = 0;
    }
    if (s.reset_wanted) {
      if (!s.reset_sent) {
        s.reset_sent = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, s.reset_code);
      }
      continue;
    }
    if (s.submit_wanted && !s.submitted) {
      s.submitted = true;
      Submit(locked, stream);
    } else if (s.submitted && s.deferred &&
               (s.Unsent() > 0 || s.ChunkLeft() > 0 || s.file_failed || s.out_end ||
                (s.file_left > 0 && !s.file_reading))) {
      s.deferred = false;
      s.stall.Progress();  // due again: the stall limit runs from now
      nghttp2_session_resume_data(session_, s.id);
    }
  }
}

Clock::time_point Http2SessionCore::ResetStalled(const Locked& locked, Clock::time_point now) {
  Check(locked);
  Clock::time_point next = now + options_.stall_timeout;
  for (auto& [id, stream] : streams_) {
    Http2Stream& s = *stream;
    // A reply waiting on its handler, or on the disk, is not stalled by
    // its client.
    if (!s.submitted || s.closed || s.reset_sent || s.file_reading) continue;
    if (s.Unsent() == 0 && s.file_left == 0) continue;
    if (!s.stall.Stalled(now)) {
      next = std::min(next, s.stall.Deadline());
      continue;
    }
    VLOG(2) << "HTTP/2 client " << info_.remote_addr << " took nothing of stream " << s.id
            << " for the stall limit; resetting it";
    s.reset_wanted = true;
    s.reset_sent = true;
    s.reset_code = NGHTTP2_CANCEL;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    s.changed.notify_all();
  }
  return next;
}

bool Http2SessionCore::Idle() {
  Locked locked = Lock();
  return streams_.empty() && active_handlers_ == 0;
}

bool Http2SessionCore::Start(Http2Host owner) {
  host_ = std::move(owner);
  last_request_ = last_write_ = Clock::now();
  next_stall_check_ = last_request_ + options_.stall_timeout;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  SetCallbacks(callbacks);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (session_ == nullptr) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_size, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.connection_window);
  return true;
}

Http2Session::Wait Http2SessionCore::End() {
  std::function<void()> release;
  {
    Locked locked = Lock();
    if (ended_) return {.ended = true};
    ended_ = true;
    file_retry_.clear();
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      if (!stream->file_reading) stream->CloseFile();
      stream->FreeOut();
      stream->changed.notify_all();
    }
    if (active_handlers_ == 0) release = host_.release;
  }
  if (release) release();
  return {.ended = true};
}

Http2Session::Wait Http2SessionCore::Pump() {
  bool streams_open;
  {
    Locked locked = Lock();
    if (ended_) return {.ended = true};
    wake_pending_ = false;
    auto now = Clock::now();
    if (now >= next_stall_check_) next_stall_check_ = ResetStalled(locked, now);
    RetryFileReads(locked, now);
    streams_open = !streams_.empty();
  }
  bool want_write = false;
  Clock::time_point retry_at;  // of file reads waiting for a worker
  bool streams_now = true;     // after the last round
  for (int round = 0;; ++round) {
    Outcome sent = Send(want_write);
    if (sent == Outcome::kEnd) return End();
    if (failed_ && sent != Outcome::kBlocked) return End();  // GOAWAY flushed
    if (failed_ && Clock::now() - last_write_ > 1s) return End();
    bool over;
    {
      Locked locked = Lock();
      over = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) &&
             output_off_ == output_.size();
      retry_at = file_retry_.empty() ? Clock::time_point::max() : file_retry_at_;
      streams_now = !streams_.empty();
    }
    if (over) return End();
    // A bounded share of the owner's thread per call; what is left is
    // announced by the socket again (or by Pending, below).
    if (failed_ || round >= kRoundsPerPump) break;
    bool progressed = false;
    if (Receive(progressed) == Outcome::kEnd) return End();
    if (!progressed) break;
  }

  auto now = Clock::now();
  Clock::time_point deadline = now + 1s;
  if (want_write) {
    if (now - last_write_ > options_.stall_timeout) {
      VLOG(2) << "HTTP/2 client " << info_.remote_addr << " stopped reading";
      return End();
    }
    deadline = last_write_ + options_.stall_timeout;
  } else if (Idle()) {
    // Idle time runs from the last request or stream end: frames such as
    // PING or SETTINGS do not keep a session open.
    if (now - last_request_ > options_.idle_timeout) {
      if (goaway_sent_) return End();
      {
        Locked locked = Lock();
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      }
      goaway_sent_ = true;
      failed_ = true;
      return Pump();
    }
    deadline = last_request_ + options_.idle_timeout;
  }
  if (streams_open) deadline = std::min(deadline, next_stall_check_);
  deadline = std::min(deadline, retry_at);
  // A session without a stream for a while lets its output batch go (one
  // between two bursts keeps it: freeing and faulting the pages in again
  // for every burst costs more than the bursts).
  if (output_held_ && !streams_now && output_off_ == output_.size()) {
    if (now - last_request_ >= kOutputIdle) {
      ReleaseOutput();
    } else {
      deadline = std::min(deadline, last_request_ + kOutputIdle);
    }
  }
  if (failed_) deadline = std::min(deadline, last_write_ + 1s);
  if (io_.Pending()) deadline = now;  // decrypted bytes wait inside the transport
  return {.read = !failed_, .write = want_write, .deadline = deadline};
}

Http2Session::Wait Http2SessionCore::Stop(bool cut) {
  if (cut || Idle()) return End();
  {
    // Streams in progress finish; the client opens no further one.
    Locked locked = Lock();
    if (!ended_ && !goaway_sent_) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      goaway_sent_ = true;
    }
  }
  return Pump();
}

}  // namespace platform::http::internal
