/*
 * Reads and replaces the tag of a version, reads its dependency lists, and keeps the progress file
 * whose modification time can be asked for. Tag and list reads share one read-only open, while the
 * progress functions build their own path after checking both names. Failures come back as values,
 * and the two time queries pair theirs with one fixed time, so the error has to be looked at
 * before the value.
 */
#include "registry/storage_driver/version_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "registry/storage_driver/random_names.h"
#include "registry/storage_driver/store_dirs.h"
#include "registry/storage_driver/store_files.h"
#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_paths.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

using internal::NoSuchFile;

Result<std::string> GetVersionTag(const std::string& id, const std::string& version) {
  // Opened for reading only: reads (lists, pulls, regtool) must leave the
  // store as it is, and must work on a store mounted read-only.
  auto file = OpenVmFileForReading(id, version, kTagFile);
  if (!file.ok()) {
    // No tag file means no tag, which is not a failure. Other open errors are passed on, so an
    // unreadable tag is not mistaken for an absent one.
    if (file.error->NotExist()) return {std::string(), std::nullopt};
    return {std::string(), file.error};
  }
  return file.value.ReadAll();
}

MaybeError SetVersionTag(const std::string& id, const std::string& version,
                         const std::string& tag) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  // A dot-name: no listing shows the temporary, even one a crash left.
  const std::string temporary = std::string(".") + kTagFile + "." + MakeRandomStringWithLength(8);
  if (auto err = ReplaceVmFile(id, version, kTagFile, temporary, tag)) return err;
  // The rename survives a crash only once its directory is synced. An error from this step comes
  // after the replacement, so the new tag may already be visible although the call failed.
  return SyncDir(VersionDirFullPath(id, version));
}

Result<std::vector<std::string>> GetVmDepFileNames(const std::string& id,
                                                   const std::string& version,
                                                   const std::string& list_name) {
  // A direct read-only open: the lists are never among the names listDir
  // hides, so this answers as the listing test would, without a readdir.
  auto file = OpenVmFileForReading(id, version, list_name);
  if (!file.ok()) {
    if (file.error->NotExist()) {
      // The code is kept, so callers can still test for NotExist(); only the message is replaced.
      return {{}, Error{file.error->code, "file does not exist"}};
    }
    return {{}, file.error};
  }
  // Bounds the memory a file without newlines can take. A line of 65536 bytes passes and the next
  // byte fails; a trailing carriage return counts, the newline does not.
  constexpr std::size_t kMaxLine = 65536;
  std::vector<std::string> lines;
  // Lives outside the read loop, because a line may begin in one buffer and end in a later one.
  std::string current;
  char buffer[8192];
  for (;;) {
    // A list read in part would look like a list of fewer files; deletion
    // must never take it for the whole list.
    auto r = file.value.Read(buffer, sizeof buffer);
    if (!r.ok()) return {{}, r.error};
    if (r.value == 0) break;
    for (std::size_t i = 0; i < r.value; ++i) {
      if (buffer[i] == '\n') {
        // Accepts CRLF endings: "a\r\nb\n" gives "a" and "b". Blank lines are kept as empty names.
        if (!current.empty() && current.back() == '\r') current.pop_back();
        lines.push_back(std::move(current));
        // A moved-from string has unspecified content, so it is emptied before the next line
        // starts.
        current.clear();
      } else {
        current.push_back(buffer[i]);
        if (current.size() > kMaxLine) {
          return {{},
                  Error{std::make_error_code(std::errc::value_too_large),
                        "line longer than " + std::to_string(kMaxLine) + " bytes in " + list_name +
                            " of " + id + "/" + version}};
        }
      }
    }
  }
  // The last line may lack its newline: "a\nb" gives two names, "a\n" one, and an empty file none.
  if (!current.empty()) {
    if (current.back() == '\r') current.pop_back();
    lines.push_back(std::move(current));
  }
  return {std::move(lines), std::nullopt};
}

// Does not check the names; callers must. An absolute id, for example, would replace the base path
// when joined.
std::string progressFilePath(const std::string& id, const std::string& version) {
  return (std::filesystem::path(basePath.Get()) / vmDirPath.Get() / id / version / kProgressFile)
      .lexically_normal()
      .string();
}

MaybeError TouchProgressFile(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  std::string path = progressFilePath(id, version);
  // There is no O_TRUNC, so existing content stays; a missing file is created.
  int fd = Calls().Open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return SystemError(errno, "open", path);
  // Null sets both times to now. Opening an existing file would not change its modification time.
  int rc = ::futimens(fd, nullptr);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return SystemError(err, "chtimes", path);
  return std::nullopt;
}

// The cast drops the extra nanosecond where the clock ticks more coarsely, so compare with this
// function's result, not with a rebuilt constant.
std::chrono::system_clock::time_point ProgressErrorTime() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(31539661) + std::chrono::nanoseconds(1)));
}

namespace {
Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return {ProgressErrorTime(), SystemError(errno, "stat", path)};
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return {std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
          std::nullopt};
}
}  // namespace

Result<std::chrono::system_clock::time_point> GetProgressFileTime(const std::string& id,
                                                                  const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) {
    return {ProgressErrorTime(), NoSuchFile()};
  }
  return ModTime(progressFilePath(id, version));
}

// A directory's time moves when entries are added, removed or renamed, so a new tag changes it but
// touching an existing progress file does not.
Result<std::chrono::system_clock::time_point> GetVersionDirTime(const std::string& id,
                                                                const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) {
    return {ProgressErrorTime(), NoSuchFile()};
  }
  return ModTime(VersionDirFullPath(id, version));
}

// A file that is already gone is reported as an error, so a second delete fails.
MaybeError DeleteProgressFile(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  std::string path = progressFilePath(id, version);
  if (Calls().Unlink(path.c_str()) != 0) return SystemError(errno, "remove", path);
  return std::nullopt;
}

}  // namespace storage_driver
