// The store-wide advisory lock: flock on basePath/.registry_lock.
//
// Every acquisition opens the lock file afresh, so two threads of one process
// exclude each other exactly like two processes (flock conflicts between open
// file descriptions). Uploads hold it shared while they record a shared name
// and test whether the file exists, and while they commit; starting an upload
// and deleting or reverting hold it exclusive. The server's processes and
// regtool on one store are thereby serialised where it matters.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/utils/flag/flag.h"
#include "registry/storage_driver/storage_driver.h"

namespace storage_driver {

inline constexpr char kStoreLockFile[] = ".registry_lock";

// How long a StoreLock waits for the lock (option store-lock-wait). Holders
// keep it for moments only; a longer wait means a process that stopped while
// holding it, or a host lost with it that the shared file system has not
// yet given up.
inline constexpr std::chrono::seconds kDefaultStoreLockWait{120};
extern flag::Setting<flag::Duration> storeLockWait;
// After this long a waiter logs a warning (once) naming the lock and what
// can keep it.
inline constexpr std::chrono::seconds kStoreLockWarnAfter{5};

class StoreLock {
 public:
  enum class Mode { kShared, kExclusive };
  // Waits until the lock is held, for storeLockWait at most (polling with a
  // growing pause of up to 50 ms; flock itself cannot be given a limit).
  // When the lock file cannot be opened (for example a read-only store) the
  // lock is not held and error() tells why; callers that only read may go
  // on. When the wait ran out, error()'s code is std::errc::timed_out and
  // its text says what holds the lock; the server's log says it too.
  explicit StoreLock(Mode mode);
  // The same with its own limit.
  StoreLock(Mode mode, std::chrono::nanoseconds wait);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();
  bool held() const { return fd_ >= 0; }
  const MaybeError& error() const { return error_; }

 private:
  int fd_ = -1;
  MaybeError error_;
};

// Exclusive flock on an open file, taken by path with a check that the locked
// inode still has that name (a holder may rename or remove it before
// unlocking). Used for shared files received under "<name>.upload".
//
// While another process holds the lock the waiter keeps no descriptor of the
// file open and leaves no blocking lock request with the file system: it
// tries the lock without blocking now and then and closes the file between
// tries. On CephFS another client's open descriptor (and a lock request
// queued at the metadata server) takes the holder's write capabilities and
// stalls its writes, a blocked waiter stalling the very transfer it waits for.
class NamedFileLock {
 public:
  enum class Outcome { kHeld, kNotNeeded };
  struct Wait {
    // Asked between tries: true when the caller no longer needs the lock
    // (the file was completed under its final name meanwhile).
    std::function<bool()> not_needed = [] { return false; };
    // The wait fails when the holder's file has not grown for this long (a
    // stopped upload, or a host lost while receiving that the file system
    // has not yet given up).
    std::chrono::nanoseconds stall_limit = kDefaultStoreLockWait;
    std::chrono::nanoseconds check_every = std::chrono::milliseconds(250);
    std::chrono::nanoseconds try_every = std::chrono::seconds(1);
  };

  NamedFileLock() = default;
  NamedFileLock(NamedFileLock&&) = delete;
  ~NamedFileLock();
  // Opens-or-creates `full_path` (mode 0666) and locks it exclusively; retries
  // when the locked inode is no longer the one at `full_path`. kNotNeeded
  // (nothing held) when wait.not_needed said so while another held it.
  Result<Outcome> Acquire(const std::string& full_path, const Wait& wait);
  MaybeError Acquire(const std::string& full_path);
  int fd() const { return fd_; }
  // Unlocks and closes.
  void Release();

 private:
  int fd_ = -1;
};

// Removes the file at `full_path` when no NamedFileLock holds it (a partial
// body an upload left when its server or host was lost); a held file stays.
// True when it was removed; an error only when it could not be looked at.
Result<bool> RemoveUnheldFile(const std::string& full_path);

}  // namespace storage_driver
