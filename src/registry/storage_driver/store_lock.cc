/*
 * Implements two advisory locks on flock: one for the whole store, and one on a named file that
 * may be renamed or removed while others wait for it. Both try without blocking and sleep between
 * tries, so a wait can end at a limit. The store lock keeps its descriptor open while it waits;
 * the named lock closes its own after a failed try and opens the path anew. A lock is held as long
 * as fd_ stays open.
 */
#include "registry/storage_driver/store_lock.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

flag::Setting<flag::Duration> storeLockWait{kDefaultStoreLockWait};

namespace {

using Clock = std::chrono::steady_clock;

// A signal can end flock with EINTR, which says nothing about the lock, so the call is repeated.
// Other failures return with errno intact for the caller.
int FlockRetrying(int fd, int operation) {
  int rc;
  while ((rc = Calls().Flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

// What keeps the store lock, for the warning and the error alike.
constexpr char kWhatHoldsIt[] =
    "another server or regtool on this store holds it, or held it when its host was lost "
    "(a shared file system releases a lost client's locks only after its own timeout)";

// Whole seconds, rounded down: 300 ms reads "0 s".
std::string Seconds(std::chrono::nanoseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

// flock within `wait`: 0, or -1 with errno set (ETIMEDOUT when the wait ran
// out).
int FlockWithin(int fd, int operation, std::chrono::nanoseconds wait, const std::string& path) {
  // A free lock is taken here without any sleep, and even a wait of zero gets this one try.
  int rc = FlockRetrying(fd, operation | LOCK_NB);
  if (rc == 0 || errno != EWOULDBLOCK) return rc;
  const auto start = Clock::now();
  auto pause = std::chrono::milliseconds(1);
  bool warned = false;
  for (;;) {
    auto waited = Clock::now() - start;
    if (waited >= wait) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (!warned && waited >= kStoreLockWarnAfter) {
      warned = true;
      LOG(WARNING) << "waiting for the store lock " << path << " for " << Seconds(waited)
                   << " (at most " << Seconds(wait)
                   << ", option store-lock-wait): " << kWhatHoldsIt;
    }
    // The pause is cut to the time left, so one last try is made at about the limit before the
    // wait is given up.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(pause, wait - (Clock::now() - start)));
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    rc = FlockRetrying(fd, operation | LOCK_NB);
    if (rc == 0 || errno != EWOULDBLOCK) return rc;
  }
}

}  // namespace

StoreLock::StoreLock(Mode mode) : StoreLock(mode, storeLockWait.Get()) {}

StoreLock::StoreLock(Mode mode, std::chrono::nanoseconds wait) {
  std::string base = basePath.Get();
  std::string path = base + "/" + kStoreLockFile;
  SystemCalls& calls = Calls();
  int fd = calls.Open(path.c_str(), O_RDWR | O_CREAT, 0666);
  // The base directory may not exist yet. An error in creating it is dropped because the second
  // open then fails and is reported.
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
  if (FlockWithin(fd, mode == Mode::kExclusive ? LOCK_EX : LOCK_SH, wait, path) != 0) {
    if (errno == ETIMEDOUT) {
      error_ = Error{
          std::make_error_code(std::errc::timed_out),
          "the store lock " + path + " was not free within " + Seconds(wait) + ": " + kWhatHoldsIt};
      LOG(ERROR) << error_->text;
    } else {
      error_ = SystemError(errno, "flock", path);
    }
    ::close(fd);
    return;
  }
  // Set only on success, so after a failure held() is false and the destructor closes nothing.
  fd_ = fd;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

NamedFileLock::~NamedFileLock() { Release(); }

// The default Wait never says "not needed", so without an error the lock is held and the outcome
// can be dropped.
MaybeError NamedFileLock::Acquire(const std::string& full_path) {
  auto acquired = Acquire(full_path, Wait{});
  return acquired.error;
}

Result<NamedFileLock::Outcome> NamedFileLock::Acquire(const std::string& full_path,
                                                      const Wait& wait) {
  // A lock still held by this object would conflict with the new open of the same path.
  Release();
  auto last_try = Clock::now();
  auto last_growth = last_try;
  // No real size equals -1, so the first failed try records the size and starts the stall clock.
  std::int64_t last_size = -1;
  for (;;) {
    int fd = Calls().Open(full_path.c_str(), O_RDWR | O_CREAT, 0666);
    // With an error the outcome is still kHeld although nothing is locked, so callers must test
    // the error first.
    if (fd < 0) return {Outcome::kHeld, SystemError(errno, "open", full_path)};
    if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved because fstat and close may change errno.
      int err = errno;
      struct stat held;
      std::int64_t size = ::fstat(fd, &held) == 0 ? held.st_size : -1;
      ::close(fd);
      if (err != EWOULDBLOCK) return {Outcome::kHeld, SystemError(err, "flock", full_path)};
      // Another upload is receiving the file: wait with the file closed.
      auto now = Clock::now();
      // A changed size restarts the stall clock. With the defaults the size is read about once a
      // second, and the wait fails after 120 s without a change.
      if (size != last_size) {
        last_size = size;
        last_growth = now;
      } else if (now - last_growth >= wait.stall_limit) {
        auto text = "the file " + full_path +
                    " is held by another upload that has not written to it for " +
                    Seconds(now - last_growth) +
                    ": a stopped upload, or one whose host was lost (a shared " +
                    "file system releases a lost client's locks only after its own timeout)";
        LOG(ERROR) << text;
        return {Outcome::kHeld, Error{std::make_error_code(std::errc::timed_out), text}};
      }
      last_try = now;
      // Sleeps in short steps to ask not_needed more often than the lock is tried, about four
      // times per try with the defaults.
      while (Clock::now() - last_try < wait.try_every) {
        std::this_thread::sleep_for(wait.check_every);
        if (wait.not_needed()) return {Outcome::kNotNeeded, std::nullopt};
      }
      continue;
    }
    // The previous holder may have renamed or removed the inode we waited on;
    // only a lock on the inode that still bears the name counts.
    struct stat held, named;
    // Inode numbers are unique only within one device, so both are compared. On a mismatch the
    // loop opens the path again at once.
    if (::fstat(fd, &held) == 0 && ::stat(full_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      return {Outcome::kHeld, std::nullopt};
    }
    ::close(fd);
  }
}

Result<bool> RemoveUnheldFile(const std::string& full_path) {
  // Without O_CREAT, asking about an absent name creates nothing.
  int fd = Calls().Open(full_path.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {false, std::nullopt};
    return {false, SystemError(errno, "open", full_path)};
  }
  bool removed = false;
  MaybeError error;
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
    // Held now by us: the name is removed only while it is still this inode.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(full_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      // Unlinked while the lock is held, so a waiter that then locks this inode finds the name
      // gone or changed and tries again.
      if (Calls().Unlink(full_path.c_str()) == 0) {
        removed = true;
      } else if (errno != ENOENT) {
        error = SystemError(errno, "unlink", full_path);
      }
    }
  } else if (errno != EWOULDBLOCK) {
    error = SystemError(errno, "flock", full_path);
  }
  ::close(fd);
  return {removed, error};
}

// Resetting fd_ makes a second call, such as the destructor's, do nothing.
void NamedFileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace storage_driver
