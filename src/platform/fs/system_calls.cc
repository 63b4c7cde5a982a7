/*
 * Forwards each file-system call to its POSIX counterpart, leaving the result and errno for the
 * caller to interpret. The forwarders neither retry nor loop, so interrupted calls and short reads
 * or writes reach the caller as they are. Directory listing is the exception: it combines several
 * calls into one all-or-nothing result.
 */
#include "platform/fs/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::fs {

const char* SystemCalls::KindName(Kind kind) {
  // Names follow the order of Kind, whose value is the index; a new kind needs its name at the
  // same position and a larger kKinds.
  static constexpr const char* kNames[kKinds] = {"open",    "read",   "write", "fsync",   "rename",
                                                 "mkdir",   "unlink", "rmdir", "readdir", "flock",
                                                 "statvfs", "stat",   "utimes"};
  return kNames[static_cast<int>(kind)];
}

SystemCalls& PosixCalls() {
  // One instance serves all callers; it has no data members, so sharing it needs no lock.
  static PosixSystemCalls calls;
  return calls;
}

int PosixSystemCalls::Open(const char* path, int flags, mode_t mode) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by exec.
  return ::open(path, flags | O_CLOEXEC, mode);
}
ssize_t PosixSystemCalls::Read(int fd, void* buffer, size_t size) {
  return ::read(fd, buffer, size);
}
ssize_t PosixSystemCalls::Write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}
int PosixSystemCalls::Fsync(int fd) { return ::fsync(fd); }
int PosixSystemCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int PosixSystemCalls::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int PosixSystemCalls::Unlink(const char* path) { return ::unlink(path); }
int PosixSystemCalls::Rmdir(const char* path) { return ::rmdir(path); }
int PosixSystemCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }
int PosixSystemCalls::Statvfs(const char* path, struct statvfs* out) {
  return ::statvfs(path, out);
}

int PosixSystemCalls::Openat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags | O_CLOEXEC, mode);
}
int PosixSystemCalls::Renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  return ::renameat(from_dirfd, from, to_dirfd, to);
}
int PosixSystemCalls::Unlinkat(int dirfd, const char* name, int flags) {
  return ::unlinkat(dirfd, name, flags);
}
int PosixSystemCalls::Fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int PosixSystemCalls::Fstatat(int dirfd, const char* name, struct stat* out, int flags) {
  return ::fstatat(dirfd, name, out, flags);
}
int PosixSystemCalls::Futimens(int fd, const struct timespec times[2]) {
  return ::futimens(fd, times);
}

int PosixSystemCalls::ReadDir(const char* path, std::vector<DirEntry>& entries) {
  entries.clear();
  DIR* d = ::opendir(path);
  // The errno of opendir is left for the caller, and entries is already empty.
  if (d == nullptr) return -1;
  for (;;) {
    // readdir returns null both at the end and on error, so only errno tells them apart. It is
    // cleared on every round because the fstatat below may have set it.
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report a type, so the entry is examined itself, without following
    // links. If that fails, the entry is still listed, as a non-directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir =
          ::fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    entries.clear();
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace platform::fs
