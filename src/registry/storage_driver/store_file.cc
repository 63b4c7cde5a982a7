/*
 * Implements a move-only owner of one descriptor: Read and Write retry calls interrupted by a
 * signal, ReadAll loops over Read, and Close also serves the destructor and move assignment, which
 * drop its error.
 */
#include "registry/storage_driver/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { Close(); }

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = Calls().Read(fd_, buffer, size);
    if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    return {0, SystemError(errno, "read", "file")};
  }
}

MaybeError File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = Calls().Write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "write", "file");
    }
    // A short write is legal: if 4 of 10 bytes went out, the next round sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

Result<std::string> File::ReadAll(std::size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto r = Read(buffer, sizeof buffer);
    if (!r.ok()) return {std::string(), r.error};
    if (r.value == 0) break;
    // Checked before appending, so `out` never grows past `limit`; a file of exactly `limit` bytes
    // is accepted.
    if (out.size() + r.value > limit) {
      return {std::string(), Error{std::make_error_code(std::errc::file_too_large),
                                   "file larger than " + std::to_string(limit) + " bytes"}};
    }
    out.append(buffer, r.value);
  }
  return {std::move(out), std::nullopt};
}

Result<std::int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, SystemError(errno, "stat", "file")};
  return {static_cast<std::int64_t>(st.st_size), std::nullopt};
}

MaybeError File::Truncate(std::int64_t length) {
  if (::ftruncate(fd_, length) != 0) return SystemError(errno, "truncate", "file");
  return std::nullopt;
}

MaybeError File::Sync() {
  if (Calls().Fsync(fd_) != 0) return SystemError(errno, "fsync", "file");
  return std::nullopt;
}

MaybeError File::Close() {
  if (fd_ < 0) return std::nullopt;
  // fd_ becomes -1 before the result is known, so a failed close is not repeated on a number the
  // system may have given to another file.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return SystemError(errno, "close", "file");
  return std::nullopt;
}

}  // namespace storage_driver
