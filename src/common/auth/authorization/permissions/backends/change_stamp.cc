/*
 * Replaces and reads the small files whose content tells caches that the groups changed.
 * FileBackend's saves and deletions reach AdvanceChangeStamp through advanceStamp, while
 * FileBackend::ChangeStamp reads the current and the old layout's stamp and joins them into one
 * value. No lock is taken here: rename swaps the file in one step, so a reader opens either the
 * old stamp or the new one, never a half-written one.
 */
#include "common/auth/authorization/permissions/backends/change_stamp.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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

std::optional<backend::Error> AdvanceChangeStamp(platform::fs::SystemCalls& calls,
                                                 const std::string& directory,
                                                 const std::string& name) {
  const std::string value = NewValue();
  const std::string path = directory + "/" + name;
  const std::string temporary = path + "." + value + ".tmp";
  // O_EXCL refuses a temporary name that already exists, so a writer never truncates or shares
  // another writer's file.
  int fd = calls.Open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return backend::Error{"open " + temporary + ": " + SystemText(errno)};
  std::string failure;
  if (calls.Write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    failure = "write " + temporary + ": " + SystemText(errno);
  } else if (calls.Fsync(fd) != 0) {
    failure = "fsync " + temporary + ": " + SystemText(errno);
  }
  ::close(fd);
  if (failure.empty() && calls.Rename(temporary.c_str(), path.c_str()) != 0) {
    failure = "rename " + path + ": " + SystemText(errno);
  }
  if (failure.empty()) return std::nullopt;
  ::unlink(temporary.c_str());
  return backend::Error{failure};
}

std::optional<std::string> ReadChangeStamp(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO; the S_ISREG check below then
  // treats it as no stamp. A symbolic link fails with ELOOP and counts as no stamp too.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::string();
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();
  }
  char buffer[128];
  std::string value;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The size is checked before the next append, so `value` stays within 1152 bytes (nine full
    // reads of 128); a file of exactly 1024 bytes is still accepted.
    if (n <= 0 || value.size() > 1024) {
      ::close(fd);
      if (n < 0 || value.size() > 1024) return std::nullopt;
      return value;
    }
    value.append(buffer, static_cast<std::size_t>(n));
  }
}

bool IsLegacyStampFile(const std::string& groups_dir, const std::string& name) {
  const std::string prefix = std::string(kLegacyChangeStampFile) + ".";
  const std::string suffix = ".tmp";
  // The strict length test keeps prefix and suffix from sharing characters: ".changes.tmp" (12
  // characters, not over 9 + 4) is not matched, ".changes.x.tmp" is.
  const bool named =
      name == kLegacyChangeStampFile ||
      (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
  if (!named) return false;
  struct stat st;
  const std::string path = groups_dir + "/" + name;
  // lstat looks at the entry itself, so a link or a group's directory of that name is not taken
  // for a stamp, which Set would unlink.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> FileBackend::ChangeStamp() {
  auto current = ReadChangeStamp(stateDir_);
  if (!current) return std::nullopt;
  auto legacy = ReadChangeStamp(basePath_, kLegacyChangeStampFile);
  if (!legacy) return std::nullopt;
  // Generated values contain no "/", so a change of either stamp changes the whole; with neither
  // written the result is "/".
  return *current + "/" + *legacy;
}

}  // namespace permissions::backends
