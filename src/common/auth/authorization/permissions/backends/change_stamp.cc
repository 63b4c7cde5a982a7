/*
 * Keeps a random token in a dot file of the groups directory and reads it back, so that a cache
 * can tell from two differing reads that some group changed. The writer fills a temporary file,
 * syncs it and renames it over the stamp, so a reader gets a whole old or a whole new value.
 * Tokens have no order and can only be compared for equality.
 */
#include "common/auth/authorization/permissions/backends/change_stamp.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/auth/authorization/permissions/backends/file_backend.h"

namespace permissions::backends {
namespace {

std::string SystemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// 16 random bytes in hexadecimal; the clock and the process id when the
// random source fails, which two writers do not share either.
std::string NewValue() {
  unsigned char bytes[16];
  std::string value;
  if (::getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      // The high half comes first, so 0x4f becomes "4f" and 16 bytes make 32 characters.
      value += kHex[b >> 4];
      value += kHex[b & 15];
    }
    return value;
  }
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

std::optional<backend::Error> AdvanceChangeStamp(const std::string& groups_dir) {
  const std::string value = NewValue();
  const std::string path = groups_dir + "/" + kChangeStampFile;
  // With the value in its name, each writer has a temporary file of its own, and O_EXCL below
  // refuses one that already exists.
  const std::string temporary = path + "." + value + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // No groups directory: no group there to have changed.
    if (errno == ENOENT) return std::nullopt;
    return backend::Error{"open " + temporary + ": " + SystemText(errno)};
  }
  std::string failure;
  if (::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    failure = "write " + temporary + ": " + SystemText(errno);
  } else if (::fsync(fd) != 0) {
    failure = "fsync " + temporary + ": " + SystemText(errno);
  }
  ::close(fd);
  // Reached only with the value fully written and synced; after an earlier failure the old stamp
  // stays in place.
  if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = "rename " + path + ": " + SystemText(errno);
  }
  if (failure.empty()) return std::nullopt;
  ::unlink(temporary.c_str());
  return backend::Error{failure};
}

std::optional<std::string> ReadChangeStamp(const std::string& groups_dir) {
  const std::string path = groups_dir + "/" + kChangeStampFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing stamp reads as an empty string, not as a failure, so the first real value already
    // counts as a change.
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  char buffer[128];
  std::string value;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A usual stamp ends at the second read, which returns 0. The size limit stops the loop on a
    // file that is far too long to be a stamp.
    if (n <= 0 || value.size() > 1024) {
      ::close(fd);
      if (n < 0 || value.size() > 1024) return std::nullopt;
      return value;
    }
    value.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads the same directory whose stamp Set and Delete advance.
std::optional<std::string> FileBackend::ChangeStamp() { return ReadChangeStamp(basePath_); }

}  // namespace permissions::backends
