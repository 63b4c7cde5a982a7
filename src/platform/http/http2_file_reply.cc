// File ranges of HTTP/2 replies: the session reads a range chunk by chunk
// into the stream's buffer, here at once when the pages are in memory and
// on the pool when the read would wait on the disk, so the owner thread
// never waits on it (with every worker busy the stream waits for one);
// nghttp2 sends each chunk's frames from the buffer (see Http2Stream).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http2_core.h"

namespace platform::http::internal {

void Http2SessionCore::ReadFileChunk(const Locked& locked, std::int32_t stream_id,
                                     std::int64_t size) {
  auto stream = Find(locked, stream_id);
  if (!stream) return;
  Http2Stream& s = *stream;
  auto want = static_cast<std::size_t>(size);
  // Pages in memory are taken at once; a read that would wait says so
  // instead of waiting.
  switch (s.file.ReadCached(want)) {
    case FileRange::Read::kDone:
      return;
    case FileRange::Read::kBroken:
      s.file_failed = true;
      return;
    case FileRange::Read::kWouldWait:
      break;
  }
  FileRange::Pending read = s.file.Prepare(want);
  // Counted once posted: the task cannot end before the lock is let go.
  if (host_.pool->Post([this, stream, read] { FileChunkTask(stream, read); })) {
    s.file_reading = true;
    TaskPosted(locked);  // the task holds the session as a handler does
    return;
  }
  // Every worker busy: the stream waits (its data source defers) and asks
  // again once a task of this session returns, or shortly; the disk is
  // never read here, so the session's other streams go on meanwhile.
  WaitForWorker(locked, stream);
}

void Http2SessionCore::WaitForWorker(const Locked& locked,
                                     const std::shared_ptr<Http2Stream>& stream) {
  Check(locked);
  if (stream->file_queued) return;
  stream->file_queued = true;
  if (file_retry_.empty()) file_retry_at_ = Clock::now() + kFileRetry;
  file_retry_.push_back(stream);
}

void Http2SessionCore::RetryFileReads(const Locked& locked, Clock::time_point now) {
  Check(locked);
  if (file_retry_.empty() || now < file_retry_at_) return;
  std::vector<std::shared_ptr<Http2Stream>> waiting;
  waiting.swap(file_retry_);
  for (auto& stream : waiting) {
    stream->file_queued = false;
    if (stream->closed) continue;
    // Due again: its data source is resumed and reads (or waits) anew.
    if (!stream->dirty) {
      stream->dirty = true;
      dirty_.push_back(stream);
    }
  }
}

// Worker thread.
void Http2SessionCore::FileChunkTask(const std::shared_ptr<Http2Stream>& stream,
                                     const FileRange::Pending& read) {
  Http2Stream& s = *stream;
  bool closed;
  {
    Locked locked = Lock();
    closed = s.closed;
  }
  // The disk read runs without the lock: only this task touches the
  // range's descriptor and buffer meanwhile (file_reading).
  ssize_t got = closed ? 0 : read.Perform();
  std::function<void()> release;
  {
    Locked locked = Lock();
    s.file_reading = false;
    if (s.closed) {
      s.CloseFile();
    } else {
      if (s.file.Commit(got) == FileRange::Read::kBroken) s.file_failed = true;
      MarkDirty(locked, stream);
    }
    release = TaskEnded(locked);
  }
  if (release) release();
}

}  // namespace platform::http::internal
