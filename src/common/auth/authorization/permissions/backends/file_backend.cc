#include "common/auth/authorization/permissions/backends/file_backend.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/auth/authorization/permissions/backends/change_stamp.h"
#include "platform/json/json.h"
#include "platform/watcher/watcher.h"

namespace permissions::backends {
namespace {

namespace fs = std::filesystem;
using platform::fs::SystemCalls;

// How often a save or deletion tries again when the lock file it locked was
// removed meanwhile, and a save when the old layout's stamp took the group's
// name again.
constexpr int kLockAttempts = 3;

std::string SystemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Entry names of `directory` in byte order; with `versions_only`, names
// beginning with "." (versions in progress, the old layout's lock file) are
// left out.
bool SortedEntries(const fs::path& directory, std::vector<std::string>& names, std::string& why,
                   bool versions_only = true) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && (!versions_only || name[0] != '.')) names.push_back(std::move(name));
  }
  if (error) {
    why = "open " + directory.string() + ": " + error.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

// The whole file, at most kMaxGroupFileSize bytes.
bool ReadSmallFile(const fs::path& path, std::string& content, std::string& why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = "open " + path.string() + ": " + SystemText(errno);
    return false;
  }
  content.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "read " + path.string() + ": " + SystemText(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, n);
    if (content.size() > kMaxGroupFileSize) {
      why =
          "read " + path.string() + ": larger than " + std::to_string(kMaxGroupFileSize) + " bytes";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

std::optional<backend::Error> SystemFailure(const char* op, const fs::path& path, int error) {
  return backend::Error{std::string(op) + " " + path.string() + ": " + SystemText(error)};
}

std::optional<backend::Error> SyncDirectory(SystemCalls& calls, const fs::path& directory) {
  int fd = calls.Open(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return SystemFailure("open", directory, errno);
  int rc = calls.Fsync(fd);
  int saved = errno;
  close(fd);
  if (rc != 0) return SystemFailure("fsync", directory, saved);
  return std::nullopt;
}

// Writes `content` to directory/name through a temporary name, synced before
// the rename, and syncs the directory after it. When the directory cannot
// be synced the new name is taken back: a failed save must not stay current.
std::optional<backend::Error> WriteFileDurably(SystemCalls& calls, const fs::path& directory,
                                               const std::string& name,
                                               const std::string& content) {
  const fs::path temporary = directory / ("." + name + ".tmp");
  const fs::path final_path = directory / name;
  int fd = calls.Open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0777);
  if (fd < 0) return SystemFailure("open", temporary, errno);
  auto fail = [&](const char* op, const fs::path& path) {
    int saved = errno;
    if (fd >= 0) close(fd);
    unlink(temporary.c_str());
    return SystemFailure(op, path, saved);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = calls.Write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", temporary);
    written += n;
  }
  if (calls.Fsync(fd) != 0) return fail("fsync", temporary);
  int closed = close(std::exchange(fd, -1));
  if (closed != 0 && errno != EINTR) return fail("close", temporary);
  if (calls.Rename(temporary.c_str(), final_path.c_str()) != 0) return fail("rename", final_path);
  if (auto error = SyncDirectory(calls, directory)) {
    unlink(final_path.c_str());
    return error;
  }
  return std::nullopt;
}

// Every group name of the groups directory, in byte order.
bool GroupNames(const fs::path& groups_dir, std::vector<std::string>& names, std::string& why) {
  return SortedEntries(groups_dir, names, why, /*versions_only=*/false);
}

// The exclusive lock of one group: flock on its lock file in the state
// directory. When the lock file is removed while a save waits (by hand:
// the backend keeps them), the lock is taken again on the file made afresh.
class GroupLock {
 public:
  GroupLock() = default;
  GroupLock(const GroupLock&) = delete;
  GroupLock& operator=(const GroupLock&) = delete;
  ~GroupLock() {
    if (fd_ >= 0) close(fd_);
  }

  // Creates the lock file (and its directory, with missing parents) when
  // needed.
  std::optional<backend::Error> Acquire(SystemCalls& calls, const fs::path& lock_path) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      std::error_code ignored;
      fs::create_directories(lock_path.parent_path(), ignored);
      fd_ = calls.Open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0) return SystemFailure("open", lock_path, errno);
      int rc;
      while ((rc = calls.Flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      struct stat st;
      if (rc == 0 && calls.Fstat(fd_, &st) != 0) rc = -1;
      if (rc != 0) {
        int saved = errno;
        close(std::exchange(fd_, -1));
        return SystemFailure("lock", lock_path, saved);
      }
      if (st.st_nlink > 0) return std::nullopt;
      close(std::exchange(fd_, -1));  // removed while we waited
    }
    return backend::Error{"lock " + lock_path.string() + ": the lock file keeps being removed"};
  }

 private:
  int fd_ = -1;
};

// Version names are decimal nanoseconds; anything else in a group directory
// (the lock file, temporary names) is not a version.
std::optional<std::uint64_t> VersionNumber(const std::string& name) {
  std::uint64_t value = 0;
  if (name.empty() || name[0] == '.') return std::nullopt;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

class FileWatch : public backend::WatchHandle {
 public:
  explicit FileWatch(std::unique_ptr<platform::watcher::DirectoryWatcher> watcher)
      : watcher_(std::move(watcher)) {}
  ~FileWatch() override { watcher_->Stop(); }

 private:
  std::unique_ptr<platform::watcher::DirectoryWatcher> watcher_;
};

}  // namespace

std::string StateDirectoryOf(const std::string& groups_dir) {
  fs::path groups = fs::path(groups_dir).lexically_normal();
  if (groups.filename().empty()) groups = groups.parent_path();  // a trailing "/"
  return (groups.parent_path() / (kStateDirectoryPrefix + groups.filename().string())).string();
}

FileBackend::FileBackend(std::string basePath, Clock now, SystemCalls& calls)
    : basePath_(std::move(basePath)),
      stateDir_(StateDirectoryOf(basePath_)),
      now_(std::move(now)),
      calls_(calls) {}

std::unique_ptr<FileBackend> NewFileBackend(std::string basePath, SystemCalls& calls) {
  return std::make_unique<FileBackend>(std::move(basePath), FileBackend::Clock{}, calls);
}

std::optional<backend::Error> FileBackend::Set(const types::Group& group) {
  if (!types::IsSinglePathComponent(group.Name)) {
    return backend::Error{"invalid group name \"" + group.Name + "\""};
  }
  std::string content;
  try {
    content = platform::json::Write(types::ToJson(group));
  } catch (const std::exception& error) {
    return backend::Error{error.what()};
  }
  const fs::path directory = fs::path(basePath_) / group.Name;
  std::error_code error;
  const bool groups_existed = fs::exists(basePath_, error);
  GroupLock lock;
  if (auto failed = lock.Acquire(calls_, fs::path(stateDir_) / kLocksDirectory / group.Name)) {
    return failed;
  }
  // The old layout's stamp (or a temporary file of it) may hold the name;
  // the new stamp has taken over its role, so it gives way. A server of the
  // old layout may write it again meanwhile: then it gives way once more.
  bool created = false;
  for (int attempt = 0;; ++attempt) {
    if (IsLegacyStampFile(basePath_, group.Name)) unlink(directory.c_str());
    created = fs::create_directories(directory, error);
    if (!error || attempt + 1 == kLockAttempts || !IsLegacyStampFile(basePath_, group.Name)) break;
  }
  if (error) return backend::Error{"mkdir " + directory.string() + ": " + error.message()};

  // Under the lock no other save of the group runs, on any host: the newest
  // name read here stays the newest until this one is written.
  std::vector<SystemCalls::DirEntry> entries;
  if (calls_.ReadDir(directory.c_str(), entries) != 0) {
    return SystemFailure("readdir", directory, errno);
  }
  std::optional<std::uint64_t> newest;
  for (const auto& entry : entries) {
    auto number = VersionNumber(entry.name);
    if (number && (!newest || *number > *newest)) newest = number;
  }
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::uint64_t number = now_ns > 0 ? static_cast<std::uint64_t>(now_ns) : 0;
  if (newest && *newest >= number) number = *newest + 1;
  const std::string name = std::to_string(number);

  auto failed = WriteFileDurably(calls_, directory, name, content);
  // A new group directory must persist in its parent too (and a new groups
  // directory in the base).
  if (!failed && created) failed = SyncDirectory(calls_, basePath_);
  if (!failed && created && !groups_existed)
    failed = SyncDirectory(calls_, fs::path(basePath_).parent_path());
  if (failed) {
    // Whatever the failed save left (a new directory) still moves the stamp.
    if (auto unstamped = advanceStamp()) LOG(ERROR) << unstamped->message;
  } else if (auto unstamped = advanceStamp()) {
    failed = takeBack(directory, name, *unstamped);
  }
  deleteOldest(group.Name);
  return failed;
}

std::optional<backend::Error> FileBackend::takeBack(const fs::path& directory,
                                                    const std::string& version,
                                                    const backend::Error& unstamped) {
  std::string message = "group not saved: " + unstamped.message;
  const fs::path path = directory / version;
  if (calls_.Unlink(path.c_str()) != 0) {
    message +=
        "; the new version stays current (remove " + path.string() + ": " + SystemText(errno) + ")";
  } else if (auto unsynced = SyncDirectory(calls_, directory)) {
    message += "; " + unsynced->message;
  }
  // A reader that caught the version before it was taken back refills once
  // the stamp moves again.
  if (auto again = advanceStamp()) LOG(ERROR) << again->message;
  return backend::Error{message};
}

std::optional<backend::Error> FileBackend::advanceStamp() {
  std::error_code error;
  if (!fs::is_directory(basePath_, error)) return std::nullopt;
  fs::create_directories(stateDir_, error);
  if (auto unstamped = AdvanceChangeStamp(calls_, stateDir_)) return unstamped;
  if (IsLegacyStampFile(basePath_, kLegacyChangeStampFile)) {
    return AdvanceChangeStamp(calls_, basePath_, kLegacyChangeStampFile);
  }
  return std::nullopt;
}

void FileBackend::deleteOldest(const std::string& name) {
  const fs::path directory = fs::path(basePath_) / name;
  std::error_code error;
  if (!fs::exists(directory, error)) return;
  std::vector<std::string> entries;
  std::string why;
  if (!SortedEntries(directory, entries, why)) {
    LOG(ERROR) << why;
    return;
  }
  // Runs under the group's lock (Set), so no other save adds or removes a
  // version meanwhile.
  for (std::size_t i = 0; i + kVersionsKept < entries.size(); ++i) {
    fs::remove(directory / entries[i], error);
  }
}

std::optional<types::Group> FileBackend::Get(const std::string& name) {
  if (!types::IsSinglePathComponent(name)) return std::nullopt;
  const fs::path directory = fs::path(basePath_) / name;
  std::error_code error;
  if (!fs::exists(directory, error)) {
    LOG(INFO) << "groupDir: " << directory.string();
    return std::nullopt;
  }
  std::vector<std::string> entries;
  std::string why;
  if (!SortedEntries(directory, entries, why)) {
    LOG(ERROR) << why;
    return std::nullopt;
  }
  if (entries.empty()) return std::nullopt;
  std::string content;
  if (!ReadSmallFile(directory / entries.back(), content, why)) {
    LOG(ERROR) << why;
    return std::nullopt;
  }
  auto decoded = types::DecodeGroup(content);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded.value);
}

std::vector<types::Group> FileBackend::List() {
  std::vector<std::string> entries;
  std::string why;
  if (!GroupNames(basePath_, entries, why)) {
    LOG(ERROR) << why;
    return {};
  }
  std::vector<types::Group> groups;
  for (const auto& entry : entries) {
    if (IsLegacyStampFile(basePath_, entry)) continue;
    LOG(INFO) << "name: " << entry;
    if (auto group = Get(entry)) groups.push_back(std::move(*group));
  }
  return groups;
}

std::optional<backend::Error> FileBackend::Delete(const std::string& name) {
  if (!types::IsSinglePathComponent(name)) {
    return backend::Error{"invalid group name \"" + name + "\""};
  }
  const fs::path directory = fs::path(basePath_) / name;
  std::error_code error;
  // A save in progress finishes first; one waiting makes the directory
  // afresh. A link is removed without locking what it points to.
  GroupLock lock;
  if (fs::is_directory(fs::symlink_status(directory, error))) {
    if (auto failed = lock.Acquire(calls_, fs::path(stateDir_) / kLocksDirectory / name)) {
      return failed;
    }
  }
  // remove_all removes a symbolic link itself, never what it points to.
  fs::remove_all(directory, error);
  auto unstamped = advanceStamp();
  if (error)
    return backend::Error{"remove " + (fs::path(basePath_) / name).string() + ": " +
                          error.message()};
  // A removal cannot be taken back; deleting again moves the stamp then.
  if (unstamped) {
    return backend::Error{"group removed, but other servers may still serve it: " +
                          unstamped->message};
  }
  return std::nullopt;
}

std::unique_ptr<backend::WatchHandle> FileBackend::Watch(
    std::function<void(const backend::DBEvent&)> on_change) {
  std::error_code error;
  fs::create_directories(basePath_, error);
  // The callback follows new group directories, so it needs the watcher.
  // It runs only on the watcher's thread, which the handle stops before the
  // watcher goes away; Add orders the pointer's store before the first event.
  auto self = std::make_shared<platform::watcher::DirectoryWatcher*>(nullptr);
  auto forward = [self, base = basePath_,
                  on_change = std::move(on_change)](const platform::watcher::Event& event) {
    if (event.is_dir && event.op == std::string(platform::watcher::kCreate) &&
        fs::path(event.path).parent_path() == fs::path(base)) {
      if (auto failed = (*self)->Add(event.path)) {
        LOG(ERROR) << "watch " << event.path << ": " << failed.message();
      }
    }
    on_change(backend::DBEvent{event.op, event.path, event.op});
  };
  auto watcher = std::make_unique<platform::watcher::DirectoryWatcher>(std::move(forward), error);
  if (error) {
    LOG(ERROR) << "groups watcher: " << error.message();
    return nullptr;
  }
  *self = watcher.get();
  if (auto failed = watcher->Add(basePath_)) {
    LOG(ERROR) << "watch " << basePath_ << ": " << failed.message();
    return nullptr;
  }
  std::vector<std::string> entries;
  std::string why;
  GroupNames(basePath_, entries, why);
  for (const auto& entry : entries) {
    const fs::path directory = fs::path(basePath_) / entry;
    if (!fs::is_directory(fs::symlink_status(directory, error))) continue;
    if (auto failed = watcher->Add(directory.string())) {
      LOG(ERROR) << "watch " << directory.string() << ": " << failed.message();
    }
  }
  return std::make_unique<FileWatch>(std::move(watcher));
}

}  // namespace permissions::backends
