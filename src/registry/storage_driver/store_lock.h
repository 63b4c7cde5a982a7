// The store-wide advisory lock: flock on basePath/.registry_lock.
//
// Every acquisition opens the lock file afresh, so two threads of one process
// exclude each other exactly like two processes (flock conflicts between open
// file descriptions). Uploads hold it shared while they record a shared name
// and test whether the file exists, and while they commit; starting an upload
// and deleting or reverting hold it exclusive. The server's processes and
// regtool on one store are thereby serialised where it matters.
#pragma once

#include <string>

#include "registry/storage_driver/storage_driver.h"

namespace storage_driver {

inline constexpr char kStoreLockFile[] = ".registry_lock";

class StoreLock {
 public:
  enum class Mode { kShared, kExclusive };
  // Blocks until the lock is held. When the lock file cannot be opened (for
  // example a read-only store) the lock is not held and error() tells why;
  // callers that only read may go on.
  explicit StoreLock(Mode mode);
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
class NamedFileLock {
 public:
  NamedFileLock() = default;
  NamedFileLock(NamedFileLock&&) = delete;
  ~NamedFileLock();
  // Opens-or-creates `full_path` (mode 0666) and locks it exclusively; retries
  // when the locked inode is no longer the one at `full_path`.
  MaybeError Acquire(const std::string& full_path);
  int fd() const { return fd_; }
  // Unlocks and closes.
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace storage_driver
