// File ranges of HTTP/2 replies: the session reads a range chunk by chunk
// into the stream's buffer, here at once when the pages are in memory and
// on the pool when the read would wait on the disk, so the owner thread
// never waits on it (with every worker busy the stream waits for one);
// nghttp2 sends each chunk's frames from the buffer (see Http2Stream).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http2_core.h"

namespace platform::http::internal {

namespace {

// The stream's buffer, grown to at least `size` bytes.
char* ChunkBuffer(Http2Stream& s, std::size_t size) {
  if (s.file_buffer_size < size) {
    s.file_buffer = std::make_unique_for_overwrite<char[]>(size);
    s.file_buffer_size = size;
  }
  return s.file_buffer.get();
}

// Takes what a read into the buffer at the stream's offset returned.
void TakeChunk(Http2Stream& s, ssize_t got) {
  if (got <= 0) {
    s.file_failed = true;  // shorter than promised, or unreadable
    return;
  }
  s.file_offset += got;
  s.file_chunk_size = static_cast<std::size_t>(got);
  s.file_chunk_off = 0;
}

}  // namespace

void Http2SessionCore::ReadFileChunk(std::int32_t stream_id, std::int64_t size) {
  auto stream = Find(stream_id);
  if (!stream) return;
  Http2Stream& s = *stream;
  auto want = static_cast<std::size_t>(std::min<std::int64_t>(s.FileUnread(), size));
  char* buffer = ChunkBuffer(s, want);
  if (s.file_nowait) {
    // Pages in memory are taken at once; a read that would wait (or reads
    // less) says so instead of waiting.
    ssize_t got = files.ReadCached(s.file_fd, buffer, want, s.file_offset);
    if (got >= 0) {
      TakeChunk(s, got);
      return;
    }
    if (errno == EOPNOTSUPP) {
      s.file_nowait = false;  // this file system cannot tell: every read on the pool
    } else if (errno != EAGAIN) {
      s.file_failed = true;
      return;
    }
  }
  s.file_reading = true;
  ++active_handlers;  // the task holds the session as a handler does
  if (host.pool->Post([this, stream, want] { FileChunkTask(stream, want); })) return;
  // Every worker busy: the stream waits (its data source defers) and asks
  // again once a task of this session returns, or shortly; the disk is
  // never read here, so the session's other streams go on meanwhile.
  --active_handlers;
  s.file_reading = false;
  WaitForWorker(stream);
}

void Http2SessionCore::WaitForWorker(const std::shared_ptr<Http2Stream>& stream) {
  if (stream->file_queued) return;
  stream->file_queued = true;
  if (file_retry.empty()) file_retry_at = Clock::now() + kFileRetry;
  file_retry.push_back(stream);
}

void Http2SessionCore::RetryFileReads(Clock::time_point now) {
  if (file_retry.empty() || now < file_retry_at) return;
  std::vector<std::shared_ptr<Http2Stream>> waiting;
  waiting.swap(file_retry);
  for (auto& stream : waiting) {
    stream->file_queued = false;
    if (stream->closed) continue;
    // Due again: its data source is resumed and reads (or waits) anew.
    if (!stream->dirty) {
      stream->dirty = true;
      dirty.push_back(stream);
    }
  }
}

void Http2SessionCore::WorkerFreed() {
  if (file_retry.empty()) return;
  file_retry_at = Clock::now();
  Wake();
}

// Worker thread.
void Http2SessionCore::FileChunkTask(const std::shared_ptr<Http2Stream>& stream, std::size_t size) {
  Http2Stream& s = *stream;
  std::int64_t unread;
  char* buffer;
  std::int64_t offset;
  {
    std::lock_guard lock(mutex);
    unread = s.closed ? 0 : s.FileUnread();
    buffer = s.file_buffer.get();
    offset = s.file_offset;
  }
  // The disk read runs without the lock: only this task touches the
  // descriptor, the buffer and the offset meanwhile.
  ssize_t got = 0;
  if (unread > 0) {
    got = files.Read(s.file_fd, buffer,
                     std::min<std::size_t>(static_cast<std::size_t>(unread), size), offset);
  }
  std::function<void()> release;
  {
    std::lock_guard lock(mutex);
    s.file_reading = false;
    if (s.closed) {
      s.CloseFile();
    } else if (unread > 0) {
      TakeChunk(s, got);
      MarkDirty(stream);
    }
    --active_handlers;
    WorkerFreed();
    if (ended && active_handlers == 0) release = host.release;
  }
  if (release) release();
}

}  // namespace platform::http::internal
