// A SystemCalls for tests: counts the calls made through it and fails the
// Nth one (of one kind, or of any kind) with a chosen errno; thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/fs/system_calls.h"

namespace platform::fs::testing {

class FaultyCalls : public PosixSystemCalls {
 public:
  using Kind = SystemCalls::Kind;

  FaultyCalls() = default;
  FaultyCalls(const FaultyCalls&) = delete;
  FaultyCalls& operator=(const FaultyCalls&) = delete;

  // Fails the nth call (1-based, counted from now) of `kind` (any kind when
  // empty) with `err`; later calls succeed. n = 0 fails nothing.
  void FailNth(long n, int err, std::optional<Kind> kind = std::nullopt) {
    for (auto& c : counts_) c = 0;
    total_ = 0;
    fail_at_ = n;
    err_ = err;
    kind_ = kind ? static_cast<int>(*kind) : -1;
    failed_ = false;
  }
  // Calls seen since the last FailNth (of `kind`, or all).
  long Count(std::optional<Kind> kind = std::nullopt) const {
    return kind ? counts_[static_cast<int>(*kind)].load() : total_.load();
  }
  bool Failed() const { return failed_; }
  // The kind of the call that failed (valid when Failed()).
  Kind FailedKind() const { return static_cast<Kind>(failed_kind_.load()); }
  // With skip, fsync only counts and may fail, without waiting for the
  // disk: for tests that walk hundreds of pushes.
  void SkipSync(bool skip) { skip_sync_ = skip; }

  int Open(const char* p, int f, mode_t m) override {
    return Inject(Kind::kOpen) ? -1 : PosixSystemCalls::Open(p, f, m);
  }
  ssize_t Read(int fd, void* b, size_t n) override {
    return Inject(Kind::kRead) ? -1 : PosixSystemCalls::Read(fd, b, n);
  }
  ssize_t Write(int fd, const void* d, size_t n) override {
    return Inject(Kind::kWrite) ? -1 : PosixSystemCalls::Write(fd, d, n);
  }
  int Fsync(int fd) override {
    if (Inject(Kind::kFsync)) return -1;
    return skip_sync_ ? 0 : PosixSystemCalls::Fsync(fd);
  }
  int Rename(const char* a, const char* b) override {
    return Inject(Kind::kRename) ? -1 : PosixSystemCalls::Rename(a, b);
  }
  int Mkdir(const char* p, mode_t m) override {
    return Inject(Kind::kMkdir) ? -1 : PosixSystemCalls::Mkdir(p, m);
  }
  int Unlink(const char* p) override {
    return Inject(Kind::kUnlink) ? -1 : PosixSystemCalls::Unlink(p);
  }
  int Rmdir(const char* p) override {
    return Inject(Kind::kRmdir) ? -1 : PosixSystemCalls::Rmdir(p);
  }
  int ReadDir(const char* p, std::vector<DirEntry>& e) override {
    return Inject(Kind::kReaddir) ? -1 : PosixSystemCalls::ReadDir(p, e);
  }
  int Flock(int fd, int op) override {
    return Inject(Kind::kFlock) ? -1 : PosixSystemCalls::Flock(fd, op);
  }
  int Statvfs(const char* p, struct statvfs* o) override {
    return Inject(Kind::kStatvfs) ? -1 : PosixSystemCalls::Statvfs(p, o);
  }
  int Openat(int d, const char* n, int f, mode_t m) override {
    return Inject(Kind::kOpen) ? -1 : PosixSystemCalls::Openat(d, n, f, m);
  }
  int Renameat(int fd, const char* f, int td, const char* t) override {
    return Inject(Kind::kRename) ? -1 : PosixSystemCalls::Renameat(fd, f, td, t);
  }
  int Unlinkat(int d, const char* n, int f) override {
    return Inject(Kind::kUnlink) ? -1 : PosixSystemCalls::Unlinkat(d, n, f);
  }
  int Fstat(int fd, struct stat* o) override {
    return Inject(Kind::kStat) ? -1 : PosixSystemCalls::Fstat(fd, o);
  }
  int Fstatat(int d, const char* n, struct stat* o, int f) override {
    return Inject(Kind::kStat) ? -1 : PosixSystemCalls::Fstatat(d, n, o, f);
  }
  int Futimens(int fd, const struct timespec t[2]) override {
    return Inject(Kind::kUtimes) ? -1 : PosixSystemCalls::Futimens(fd, t);
  }

 private:
  bool Inject(Kind kind) {
    int k = static_cast<int>(kind);
    long nth_of_kind = ++counts_[k];
    long nth = ++total_;
    long target = kind_ < 0 ? nth : (kind_ == k ? nth_of_kind : 0);
    if (fail_at_ == 0 || target != fail_at_) return false;
    failed_ = true;
    failed_kind_ = k;
    errno = err_;
    return true;
  }

  std::array<std::atomic<long>, SystemCalls::kKinds> counts_{};
  std::atomic<long> total_{0};
  std::atomic<long> fail_at_{0};
  std::atomic<int> err_{EIO};
  std::atomic<int> kind_{-1};
  std::atomic<bool> failed_{false};
  std::atomic<int> failed_kind_{0};
  std::atomic<bool> skip_sync_{false};
};

}  // namespace platform::fs::testing
