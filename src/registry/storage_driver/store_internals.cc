/*
 * Builds store paths, parses numbers, makes directory chains and removes trees for the store's
 * other sources. FullPath puts a relative path under basePath. RemoveOutOfView renames its target
 * to a hidden sibling and hands that to RemoveTree, which repeats RemoveTreeOnce when entries
 * appear meanwhile. Failed file system steps turn errno into an Error at once, as a later call
 * could overwrite it.
 */
#include "registry/storage_driver/store_internals.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "registry/storage_driver/random_names.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver::internal {

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string FullPath(const std::string& rel) { return Join(basePath.Get(), rel); }

std::string VmRelName(const std::string& id, const std::string& version, const std::string& name) {
  return version.empty() ? id + "/" + name : id + "/" + version + "/" + name;
}

bool IsStrictDecimal(std::string_view s) {
  // Eighteen digits always fit in an int64_t, so a string that passes cannot overflow when
  // converted.
  if (s.empty() || s.size() > 18) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> ParseInteger(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tested before multiplying, so the sum cannot overflow. At value 922337203685477580 the digit
    // 7 is accepted and 8 refused; the sign is applied afterwards, so INT64_MIN is refused as
    // well.
    if (value > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -value : value;
}

namespace {

// Removes path and everything beneath it (links are removed, not followed);
// a path that does not exist is no error.
MaybeError RemoveTreeOnce(const std::string& path) {
  SystemCalls& calls = Calls();
  // Unlink comes first so that a symbolic link at `path` is itself removed and not entered.
  if (calls.Unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  // Unlinking a directory gives EISDIR on Linux and EPERM under POSIX; both lead on to the
  // listing.
  if (errno != EISDIR && errno != EPERM) return SystemError(errno, "remove", path);
  std::vector<SystemCalls::DirEntry> entries;
  if (calls.ReadDir(path.c_str(), entries) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError(errno, "readdir", path);
  }
  for (const auto& entry : entries) {
    std::string child = path + "/" + entry.name;
    if (entry.is_dir) {
      if (auto err = RemoveTreeOnce(child)) return err;
    } else if (calls.Unlink(child.c_str()) != 0 && errno != ENOENT) {
      return SystemError(errno, "remove", child);
    }
  }
  if (calls.Rmdir(path.c_str()) != 0 && errno != ENOENT) return SystemError(errno, "remove", path);
  return std::nullopt;
}

}  // namespace

MaybeError RemoveTree(const std::string& path) {
  MaybeError err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = RemoveTreeOnce(path);
    // Only "directory not empty" is worth another pass, up to three in all; other errors end the
    // loop at once.
    if (!err || err->code != std::errc::directory_not_empty) break;
  }
  return err;
}

MaybeError RemoveOutOfView(const std::string& parent, const std::string& name) {
  std::string from = Join(parent, name);
  // Removing "3" gives a name such as ".3.removing-abcde"; the random part lets a later removal of
  // the same name go ahead beside an older remainder.
  std::string hidden = Join(
      parent, "." + name + std::string(kRemovalMark) + MakeRandomStringWithLength(kRemovalRandom));
  if (Calls().Rename(from.c_str(), hidden.c_str()) != 0) {
    // A name that is already gone counts as removed.
    if (errno == ENOENT) return std::nullopt;
    return SystemError(errno, "rename", from);
  }
  return RemoveTree(hidden);
}

MaybeError MkdirAll(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Each prefix ending before a "/", then the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && Calls().Mkdir(prefix.c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return SystemError(errno, "mkdir", prefix);
    }
    if (end == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file, so the final stat confirms a directory; it follows
  // links, so a link to one is accepted.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError(errno, "mkdir", path);
  if (!S_ISDIR(st.st_mode)) return SystemError(ENOTDIR, "mkdir", path);
  return std::nullopt;
}

Result<File> OpenFd(const std::string& full, int flags, mode_t mode, const char* op) {
  int fd = Calls().Open(full.c_str(), flags, mode);
  if (fd < 0) return {File(), SystemError(errno, op, full)};
  return {File(fd), std::nullopt};
}

bool IsValidVmFileName(const std::string& id, const std::string& version, const std::string& name) {
  if (!IsSingleComponent(id)) return false;
  if (!version.empty() && !IsSingleComponent(version)) return false;
  return IsSingleComponent(name);
}

Error NoSuchFile() {
  return Error{std::make_error_code(std::errc::no_such_file_or_directory), "no such file"};
}

}  // namespace storage_driver::internal
