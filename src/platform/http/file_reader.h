// How replies read the files they send: positioned reads, and reads that
// take only pages already in memory (so a thread that must not wait on the
// disk can tell). The system's calls in production; a test stands in a
// slow or failing file system. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::http::internal {

class FileReader {
 public:
  virtual ~FileReader() = default;
  // pread(2): up to `size` bytes at `offset`; 0 at the end, -1 with errno.
  virtual ssize_t Read(int fd, char* buffer, std::size_t size, std::int64_t offset) const;
  // The same without waiting for the disk (preadv2 RWF_NOWAIT): -1 with
  // EAGAIN when the pages are not in memory, with EOPNOTSUPP when the file
  // system cannot tell; may return fewer bytes than are there.
  virtual ssize_t ReadCached(int fd, char* buffer, std::size_t size, std::int64_t offset) const;

  // The system's calls.
  static const FileReader& System();
};

}  // namespace platform::http::internal
