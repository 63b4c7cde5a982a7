#include "registry/storage_driver/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

namespace {
int FlockRetrying(int fd, int operation) {
  int rc;
  while ((rc = Calls().Flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}
}  // namespace

StoreLock::StoreLock(Mode mode) {
  std::string base = basePath.Get();
  std::string path = base + "/" + kStoreLockFile;
  SystemCalls& calls = Calls();
  int fd = calls.Open(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    fd = calls.Open(path.c_str(), O_RDWR | O_CREAT, 0666);
  }
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = calls.Open(path.c_str(), O_RDONLY, 0);  // flock needs no write access
  }
  if (fd < 0) {
    error_ = SystemError(errno, "open", path);
    return;
  }
  if (FlockRetrying(fd, mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) != 0) {
    error_ = SystemError(errno, "flock", path);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

NamedFileLock::~NamedFileLock() { Release(); }

MaybeError NamedFileLock::Acquire(const std::string& full_path) {
  Release();
  for (;;) {
    int fd = Calls().Open(full_path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return SystemError(errno, "open", full_path);
    if (FlockRetrying(fd, LOCK_EX) != 0) {
      int err = errno;
      ::close(fd);
      return SystemError(err, "flock", full_path);
    }
    // The previous holder may have renamed or removed the inode we waited on;
    // only a lock on the inode that still bears the name counts.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(full_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      return std::nullopt;
    }
    ::close(fd);
  }
}

void NamedFileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace storage_driver
