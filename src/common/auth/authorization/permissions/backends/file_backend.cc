#include "common/auth/authorization/permissions/backends/file_backend.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/json/json.h"
#include "platform/watcher/watcher.h"

namespace permissions::backends {
namespace {

namespace fs = std::filesystem;

std::string SystemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Entry names of `directory` in byte order, versions in progress (names
// beginning with ".") left out.
bool SortedEntries(const fs::path& directory, std::vector<std::string>& names, std::string& why) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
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

// Writes `content` to `path` through a temporary name in the same directory.
std::optional<backend::Error> WriteFileAtomically(const fs::path& directory,
                                                  const std::string& name,
                                                  const std::string& content) {
  const fs::path temporary = directory / ("." + name + ".tmp");
  const fs::path final_path = directory / name;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0777);
  if (fd < 0) return backend::Error{"open " + temporary.string() + ": " + SystemText(errno)};
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      unlink(temporary.c_str());
      return backend::Error{"write " + temporary.string() + ": " + SystemText(saved)};
    }
    written += n;
  }
  if (close(fd) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    return backend::Error{"close " + temporary.string() + ": " + SystemText(saved)};
  }
  if (rename(temporary.c_str(), final_path.c_str()) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    return backend::Error{"rename " + final_path.string() + ": " + SystemText(saved)};
  }
  return std::nullopt;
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

FileBackend::FileBackend(std::string basePath) : basePath_(std::move(basePath)) {}

std::unique_ptr<FileBackend> NewFileBackend(std::string basePath) {
  return std::make_unique<FileBackend>(std::move(basePath));
}

std::optional<backend::Error> FileBackend::Set(const types::Group& group) {
  if (!types::IsSinglePathComponent(group.Name)) {
    return backend::Error{"invalid group name \"" + group.Name + "\""};
  }
  const fs::path directory = fs::path(basePath_) / group.Name;
  std::error_code ignored;
  fs::create_directories(directory, ignored);  // a failure shows in the write
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string name =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::string content;
  try {
    content = platform::json::Write(types::ToJson(group));
  } catch (const std::exception& error) {
    return backend::Error{error.what()};
  }
  auto error = WriteFileAtomically(directory, name, content);
  deleteOldest(group.Name);
  return error;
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
  // Concurrent saves may each see the same surplus; one removal per save,
  // as many as the surplus, keeps the count at kVersionsKept either way.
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
  if (!SortedEntries(basePath_, entries, why)) {
    LOG(ERROR) << why;
    return {};
  }
  std::vector<types::Group> groups;
  for (const auto& entry : entries) {
    LOG(INFO) << "name: " << entry;
    if (auto group = Get(entry)) groups.push_back(std::move(*group));
  }
  return groups;
}

std::optional<backend::Error> FileBackend::Delete(const std::string& name) {
  if (!types::IsSinglePathComponent(name)) {
    return backend::Error{"invalid group name \"" + name + "\""};
  }
  std::error_code error;
  // remove_all removes a symbolic link itself, never what it points to.
  fs::remove_all(fs::path(basePath_) / name, error);
  if (error)
    return backend::Error{"remove " + (fs::path(basePath_) / name).string() + ": " +
                          error.message()};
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
  SortedEntries(basePath_, entries, why);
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
