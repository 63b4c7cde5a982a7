// File-system calls behind an interface, so a module that must survive a
// failing disk can be given an implementation that fails chosen calls in its
// tests. PosixCalls() is the plain one.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace platform::fs {

class SystemCalls {
 public:
  // The kinds of call, for implementations that count or fail them.
  enum class Kind {
    kOpen,
    kRead,
    kWrite,
    kFsync,
    kRename,
    kMkdir,
    kUnlink,
    kRmdir,
    kReaddir,
    kFlock,
    kStatvfs,
    kStat,    // fstat, fstatat
    kUtimes,  // futimens
  };
  static constexpr int kKinds = 13;
  static const char* KindName(Kind kind);

  struct DirEntry {
    std::string name;
    bool is_dir = false;  // a directory itself, not a link to one
  };

  virtual ~SystemCalls() = default;
  // Each behaves as the system call of its name: -1 (or a negative count)
  // with errno set on failure. Open adds O_CLOEXEC.
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Rmdir(const char* path) = 0;
  // Every entry of a directory but "." and "..", in directory order; a read
  // error part-way fails the whole call, so a caller never mistakes a
  // partial listing for the directory's content.
  virtual int ReadDir(const char* path, std::vector<DirEntry>& entries) = 0;
  virtual int Flock(int fd, int operation) = 0;
  virtual int Statvfs(const char* path, struct statvfs* out) = 0;
  // The descriptor-relative forms count as their path forms (kOpen,
  // kRename, kUnlink). Openat adds O_CLOEXEC.
  virtual int Openat(int dirfd, const char* name, int flags, mode_t mode) = 0;
  virtual int Renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) = 0;
  virtual int Unlinkat(int dirfd, const char* name, int flags) = 0;
  virtual int Fstat(int fd, struct stat* out) = 0;
  virtual int Fstatat(int dirfd, const char* name, struct stat* out, int flags) = 0;
  // times == nullptr: both times to the file system's "now".
  virtual int Futimens(int fd, const struct timespec times[2]) = 0;
};

// The plain system calls.
class PosixSystemCalls : public SystemCalls {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t size) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int Fsync(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Unlink(const char* path) override;
  int Rmdir(const char* path) override;
  int ReadDir(const char* path, std::vector<DirEntry>& entries) override;
  int Flock(int fd, int operation) override;
  int Statvfs(const char* path, struct statvfs* out) override;
  int Openat(int dirfd, const char* name, int flags, mode_t mode) override;
  int Renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override;
  int Unlinkat(int dirfd, const char* name, int flags) override;
  int Fstat(int fd, struct stat* out) override;
  int Fstatat(int dirfd, const char* name, struct stat* out, int flags) override;
  int Futimens(int fd, const struct timespec times[2]) override;
};

// The plain calls, for every user that was given none.
SystemCalls& PosixCalls();

}  // namespace platform::fs
