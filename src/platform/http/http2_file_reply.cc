// File ranges of HTTP/2 replies: the session reads a range chunk by chunk
// into the stream's buffer, on the pool so the owner thread never waits on
// the disk, while nghttp2 sends the chunk read before (see Http2Stream).
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include "platform/http/http2_core.h"

namespace platform::http::internal {

namespace {

// Reads the next chunk into the stream's buffer. The descriptor and the
// offset are the reader's while file_reading is set.
void ReadChunk(Http2Stream& s, std::int64_t size) {
  std::int64_t unread = s.FileUnread();
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(unread, size));
  std::string chunk(want, '\0');
  ssize_t got = want == 0 ? 0 : ::pread(s.file_fd, chunk.data(), want, s.file_offset);
  if (got <= 0) {
    s.file_failed = true;  // shorter than promised, or unreadable
    return;
  }
  chunk.resize(static_cast<std::size_t>(got));
  s.file_offset += got;
  s.file_chunk = std::move(chunk);  // the buffer of a larger chunk before goes
}

}  // namespace

void Http2SessionCore::ReadFileChunk(std::int32_t stream_id, std::int64_t size) {
  auto stream = Find(stream_id);
  if (!stream) return;
  stream->file_reading = true;
  ++active_handlers;  // the task holds the session as a handler does
  if (host.pool->Post([this, stream, size] { FileChunkTask(stream, size); })) return;
  // Every worker busy: read here rather than stall the stream.
  --active_handlers;
  ReadChunk(*stream, size);
  stream->file_reading = false;
  if (stream->deferred) MarkDirty(stream);
}

// Worker thread.
void Http2SessionCore::FileChunkTask(const std::shared_ptr<Http2Stream>& stream,
                                     std::int64_t size) {
  Http2Stream& s = *stream;
  std::int64_t unread;
  {
    std::lock_guard lock(mutex);
    unread = s.closed ? 0 : s.FileUnread();
  }
  // The disk read runs without the lock: only this task touches the
  // descriptor and the offset meanwhile.
  std::string chunk;
  ssize_t got = 0;
  if (unread > 0) {
    chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(unread, size)));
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
        s.file_chunk = std::move(chunk);
      }
      MarkDirty(stream);
    }
    --active_handlers;
    if (ended && active_handlers == 0) release = host.release;
  }
  if (release) release();
}

}  // namespace platform::http::internal
