// Streaming a part's body into a file on its way to disk: a bounded buffer,
// writeback started while the body still arrives, and the file synced in the
// background as it grows, so receiving and writing overlap and the caller's
// final fsync waits for the last stretch only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/digest/sha256.h"

namespace registry_logic {

// A part's body, read once from start to end. Same contract as the HTTP
// layer's body reader: returns the bytes read, 0 with no error at the end,
// sets `error` on failure.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::size_t Read(char* buffer, std::size_t size, std::error_code& error) = 0;
};

struct BodyCopyOptions {
  // Each write is of up to this many bytes, or of the file's preferred I/O
  // size (st_blksize) when that is larger, up to max_buffer_bytes: on a FUSE
  // file system every write is a round trip to its daemon, and CephFS asks
  // for writes of its 4 MiB objects (with 256 KiB writes a push onto it ran
  // at two thirds of cp's speed, with 1 MiB writes at cp's).
  std::size_t buffer_bytes = 256 * 1024;
  std::size_t max_buffer_bytes = 1024 * 1024;
  // Writeback of each completed window starts at once, so dirty pages never
  // pile up in memory for the final fsync to write.
  std::int64_t writeback_window = 8 * 1024 * 1024;
  // Each time this much more has been written, a helper thread syncs the
  // file while the copy goes on: the device's own write cache (a virtual
  // disk's host page cache, a drive's buffer) is then drained along the way
  // instead of all at once by the final fsync. Counted at the ends of
  // writeback windows, so it needs a window. 0: never.
  std::int64_t sync_interval = 64 * 1024 * 1024;
};

struct BodyCopyResult {
  std::int64_t copied = 0;           // bytes written to the file
  std::optional<std::string> error;  // a read, write or sync failure
};

// Writes the whole body to `fd` (a regular file open for writing) through
// the store's system calls. A failed background sync fails the copy: it has
// consumed the file's write error, which the caller's own fsync would then
// no longer report. The caller still fsyncs the file before relying on it.
// The helper thread, if one was started, has ended when this returns.
// With `digest`, the body's SHA-256 is computed on its way (on another core
// for all but the first MiB) and stored there when the copy succeeds.
BodyCopyResult CopyBody(BodyStream* body, int fd, const BodyCopyOptions& options = {},
                        platform::digest::Sha256Digest* digest = nullptr);

}  // namespace registry_logic
