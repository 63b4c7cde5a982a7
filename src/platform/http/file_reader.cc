/*
 * Reads at explicit offsets, leaving the descriptor's file position alone, so a duplicate that
 * shares this position is not disturbed.
 */
#include "platform/http/file_reader.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace platform::http::internal {

ssize_t FileReader::Read(int fd, char* buffer, std::size_t size, std::int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, size, offset);
    // A signal that interrupts the read is no file error; other failures reach the caller with
    // errno.
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t FileReader::ReadCached(int fd, char* buffer, std::size_t size, std::int64_t offset) const {
  iovec piece{buffer, size};
  return ::preadv2(fd, &piece, 1, offset, RWF_NOWAIT);
}

const FileReader& FileReader::System() {
  static const FileReader system;
  return system;
}

}  // namespace platform::http::internal
