#include "registry/file_server/append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "registry/file_server/beneath.h"
#include "registry/file_server/unique_fd.h"

namespace file_server {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
// Writeback of each window starts while the next arrives, so the final fsync
// waits for the last window only.
constexpr std::int64_t kWritebackWindow = 8 * 1024 * 1024;

// Opens the target for appending; creates it only when it is missing, so the
// caller learns whether a new directory entry must be made durable.
int OpenForAppend(int root_fd, const std::vector<std::string>& elements, bool& created) {
  // O_NONBLOCK: a FIFO placed in the tree must not stall the request.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = OpenBeneath(root_fd, elements, kFlags);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    fd = OpenBeneath(root_fd, elements, kFlags | O_CREAT | O_EXCL, 0660);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return fd;
    }
    // Another upload created it between the two calls: open that one.
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Takes an exclusive flock on `fd`, trying again with growing pauses (up to
// 50 ms) until `wait` has passed. False with errno EWOULDBLOCK when another
// holder kept it all that time, or with the failure's errno.
bool LockWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

AppendResult AppendMissingTail(int root_fd, const std::vector<std::string>& elements,
                               platform::http::BodyReader& part, const std::string& display_path,
                               std::chrono::milliseconds lock_wait) {
  AppendResult result;
  UniqueFd file(OpenForAppend(root_fd, elements, result.created));
  if (file.get() < 0) {
    result.error = Error{OpenFailure(errno), SystemText(errno, "open", display_path)};
    return result;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    result.error = Error{Errc::kSize, SystemText(errno, "stat", display_path)};
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = Error{Errc::kOpen, "open " + display_path + ": not a regular file"};
    return result;
  }
  if (!LockWithin(file.get(), lock_wait)) {
    if (errno == EWOULDBLOCK) {
      result.error = Error{
          Errc::kBusy, "another upload of " + display_path + " is in progress; try again later"};
    } else {
      result.error = Error{Errc::kOpen, SystemText(errno, "flock", display_path)};
    }
    return result;
  }
  // The length counts only once the lock is held: an upload that held it
  // before may have appended since the open.
  if (::fstat(file.get(), &info) != 0) {
    result.error = Error{Errc::kSize, SystemText(errno, "stat", display_path)};
    return result;
  }
  result.existing = info.st_size;

  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  std::int64_t to_skip = result.existing;
  std::int64_t flushed = 0;
  for (;;) {
    std::error_code ec;
    std::size_t n = part.Read(buffer.get(), kCopyBuffer, ec);
    if (ec) {
      result.error = Error{Errc::kCopy, ec.message()};
      return result;
    }
    if (n == 0) break;
    std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(to_skip, n));
    to_skip -= static_cast<std::int64_t>(skip);
    if (skip == n) continue;
    if (!WriteAll(file.get(), buffer.get() + skip, n - skip)) {
      result.error = Error{Errc::kCopy, SystemText(errno, "write", display_path)};
      return result;
    }
    result.appended += static_cast<std::int64_t>(n - skip);
    if (result.appended - flushed >= kWritebackWindow) {
      ::sync_file_range(file.get(), result.existing + flushed, result.appended - flushed,
                        SYNC_FILE_RANGE_WRITE);
      flushed = result.appended;
    }
  }
  // Also when nothing was appended: an earlier, failed upload may have left
  // bytes that are not yet on disk, and the reply vouches for the file.
  if (::fsync(file.get()) != 0) {
    result.error = Error{Errc::kCopy, SystemText(errno, "fsync", display_path)};
  }
  return result;
}

}  // namespace file_server
