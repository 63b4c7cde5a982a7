/*
 * Turns template ids, versions and file names into paths under basePath, and lists, opens, renames
 * and deletes what lies there. Entry points that take an id or a file name check it with
 * IsSingleComponent; helpers such as openFile, renameFile, createDir and VmDirFullPath join what
 * they get, so their callers must check first. Failures are built from errno by SystemError and
 * travel as MaybeError or in a Result, while the void functions drop them. Versions and templates
 * are deleted by a rename out of sight and then a tree removal, images and state files by way of a
 * staging directory.
 */
#include "registry/storage_driver/storage_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

// The other three settings are joined below this one. Each path is built from a fresh Get(), so a
// path should not be kept across a change of the settings.
flag::Setting<std::string> basePath{kDefaultBasePath};
flag::Setting<std::string> vmDirPath{kDefaultVmDirPath};
flag::Setting<std::string> imagesDirPath{kDefaultImagesDirPath};
flag::Setting<std::string> stateFileDirPath{kDefaultStateFileDirPath};

namespace {

// A removal's hidden name: "." + name + kRemovalMark + kRemovalRandom characters.
constexpr std::string_view kRemovalMark = ".removing-";
constexpr std::size_t kRemovalRandom = 5;

// Adds a slash only when a lacks one. An empty b leaves a trailing slash, as in "images_dir/",
// which MkdirAll accepts.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string FullPath(const std::string& rel) { return Join(basePath.Get(), rel); }

// id/version/name, or id/name when version is empty.
std::string VmRelName(const std::string& id, const std::string& version, const std::string& name) {
  return version.empty() ? id + "/" + name : id + "/" + version + "/" + name;
}

// At most 18 digits keep the value below 10^18, so it fits 64 bits without an overflow test.
// Leading zeros are refused, so that each number has one name: 0 and 10 pass, 01 does not.
bool IsStrictDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Integer parse in the manner of a plain decimal conversion (optional sign).
std::optional<std::int64_t> ParseInteger(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tests before multiplying, so value never overflows. The magnitude is built as a positive
    // number, so the smallest 64-bit value, whose magnitude is one more than INT64_MAX, is
    // refused.
    if (value > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -value : value;
}

// Removes path and everything beneath it (links are removed, not followed);
// a path that does not exist is no error.
MaybeError RemoveTreeOnce(const std::string& path) {
  SystemCalls& calls = Calls();
  // Tries unlink first, which settles files and links without a stat and so never follows a link;
  // only the errors unlink gives for a directory, EISDIR or EPERM, lead on to the listing.
  if (calls.Unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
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

// Removes a tree; retried a few times because a concurrent reader may create
// a file (a tag) inside it between the listing and the rmdir.
MaybeError RemoveTree(const std::string& path) {
  MaybeError err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = RemoveTreeOnce(path);
    // Only a directory found not empty is tried again, at most three passes in all; the error of
    // the last pass is returned.
    if (!err || err->code != std::errc::directory_not_empty) break;
  }
  return err;
}

// Takes parent/name out of view first (a dot-name beside it, which no
// listing shows), then removes it: a removal that fails part-way leaves a
// hidden remainder, never a visible version or template missing some of its
// files.
MaybeError RemoveOutOfView(const std::string& parent, const std::string& name) {
  std::string from = Join(parent, name);
  std::string hidden = Join(
      parent, "." + name + std::string(kRemovalMark) + MakeRandomStringWithLength(kRemovalRandom));
  // Both names lie in one parent, so the rename is one step: other processes see the whole tree or
  // none of it. A missing source counts as removed.
  if (Calls().Rename(from.c_str(), hidden.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError(errno, "rename", from);
  }
  // From here the name is free again, so a new version or template of that name can be made while
  // the old tree is still being removed.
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
  // mkdir reports EEXIST for a plain file too, so the end result is checked to be a directory.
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

// An empty version is allowed and means a file directly in the template's directory; id and name
// must be single components.
bool IsValidVmFileName(const std::string& id, const std::string& version, const std::string& name) {
  if (!IsSingleComponent(id)) return false;
  if (!version.empty() && !IsSingleComponent(version)) return false;
  return IsSingleComponent(name);
}

Error NoSuchFile() {
  return Error{std::make_error_code(std::errc::no_such_file_or_directory), "no such file"};
}

}  // namespace

// The code uses the generic category, so callers can compare it with std::errc values, as
// RemoveTree does. err comes in as a value, because building the text may change errno.
Error SystemError(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error{std::error_code(err, std::generic_category()), std::move(text)};
}

// --- File ---------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  // A self-move would otherwise close the file and lose it. The exchange leaves other empty, so
  // just one File owns the descriptor.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { Close(); }

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = Calls().Read(fd_, buffer, size);
    if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    return {0, SystemError(errno, "read", "file")};
  }
}

MaybeError File::Write(std::string_view data) {
  // write may take only part of the data, so the rest is offered again until nothing is left.
  // After an error, part of the data may already be in the file.
  while (!data.empty()) {
    ssize_t n = Calls().Write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "write", "file");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

Result<std::string> File::ReadAll(std::size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto r = Read(buffer, sizeof buffer);
    if (!r.ok()) return {std::string(), r.error};
    if (r.value == 0) break;
    // Tested before appending, so out never grows past limit. Content of exactly limit bytes is
    // accepted; one byte more gives an error and no partial text.
    if (out.size() + r.value > limit) {
      return {std::string(), Error{std::make_error_code(std::errc::file_too_large),
                                   "file larger than " + std::to_string(limit) + " bytes"}};
    }
    out.append(buffer, r.value);
  }
  return {std::move(out), std::nullopt};
}

Result<std::int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, SystemError(errno, "stat", "file")};
  return {static_cast<std::int64_t>(st.st_size), std::nullopt};
}

MaybeError File::Truncate(std::int64_t length) {
  if (::ftruncate(fd_, length) != 0) return SystemError(errno, "truncate", "file");
  return std::nullopt;
}

MaybeError File::Sync() {
  if (Calls().Fsync(fd_) != 0) return SystemError(errno, "fsync", "file");
  return std::nullopt;
}

MaybeError File::Close() {
  if (fd_ < 0) return std::nullopt;
  // fd_ is cleared before the result is known, so a second Close or the destructor does nothing. A
  // failed close is not repeated: on Linux the number is already free and may belong to another
  // open file.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return SystemError(errno, "close", "file");
  return std::nullopt;
}

// --- Names ------------------------------------------------------------------------

bool IsSingleComponent(std::string_view name) {
  // The dot names and the slash could lead to another directory; a NUL would cut the path short
  // once it is passed as a C string.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsVersionName(std::string_view name) { return IsStrictDecimal(name); }

bool HasUploadSuffix(std::string_view name) {
  constexpr std::string_view suffix = kUploadSuffix;
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsUploadVersionName(std::string_view name) {
  // The suffix test must come first, as the subtraction below would wrap for a name shorter than
  // the suffix. The suffix alone is refused, since no digits remain.
  return HasUploadSuffix(name) &&
         IsStrictDecimal(name.substr(0, name.size() - std::string_view(kUploadSuffix).size()));
}

std::optional<std::int64_t> ParseVersionName(std::string_view name) {
  if (!IsStrictDecimal(name)) return std::nullopt;
  return ParseInteger(std::string(name));
}

// --- Listing ----------------------------------------------------------------------

Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool only_dirs) {
  std::vector<std::string> names;
  std::string full = FullPath(dir);
  std::vector<SystemCalls::DirEntry> entries;
  if (Calls().ReadDir(full.c_str(), entries) != 0) {
    return {std::move(names), SystemError(errno, "readdir", full)};
  }
  for (auto& entry : entries) {
    std::string_view name = entry.name;
    // Dot-names hide trees being removed, and size files with their temporaries are bookkeeping;
    // none of them is an entry of the store.
    if (name.empty() || name[0] == '.' || name == kSizeFile ||
        name.substr(0, std::strlen(kTmpSizePrefix)) == kTmpSizePrefix) {
      continue;
    }
    if (only_dirs && !entry.is_dir) continue;
    names.push_back(std::move(entry.name));
  }
  // Byte order, so 10 comes before 2; ReadVmVersions sorts again by number, and OpenVmFileIfExists
  // needs this order for its binary search.
  std::sort(names.begin(), names.end());
  return {std::move(names), std::nullopt};
}

// Drops the error: an unreadable directory looks like an empty one. Code that must tell them apart
// calls ReadDirNames.
std::vector<std::string> listDir(const std::string& dir, bool only_dirs) {
  return ReadDirNames(dir, only_dirs).value;
}

Result<std::vector<std::string>> ReadVmsDir() { return ReadDirNames(vmDirPath.Get(), true); }

std::vector<std::string> ListVmsDir() { return ReadVmsDir().value; }

// Numbers come first in rising order, and names that are not numbers after them. Two such names
// compare equal, which keeps this a valid order for sorting.
bool ByIntValue(const std::string& a, const std::string& b) {
  auto va = ParseInteger(a);
  if (!va) return false;
  auto vb = ParseInteger(b);
  if (!vb) return true;
  return *va < *vb;
}

Result<std::vector<std::string>> ReadVmVersions(const std::string& id) {
  if (!IsSingleComponent(id)) return {{}, NoSuchFile()};
  // A failed listing keeps its error and has no names, so the filter and sort below do nothing.
  auto names = ReadDirNames(Join(vmDirPath.Get(), id), true);
  std::erase_if(names.value,
                [](const std::string& n) { return !IsVersionName(n) && !IsUploadVersionName(n); });
  // Stable, so temporary directories keep byte order among themselves.
  std::stable_sort(names.value.begin(), names.value.end(), ByIntValue);
  return names;
}

std::vector<std::string> ListVmVersions(const std::string& id) {
  if (!IsSingleComponent(id)) return {};
  return ReadVmVersions(id).value;
}

std::vector<std::string> ListVersionVmFiles(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return {};
  return listDir(Join(vmDirPath.Get(), id + "/" + version), false);
}

// --- Existence and paths --------------------------------------------------------------

std::string checkExistsOrReturnEmptyString(const std::string& rel) {
  std::string full = FullPath(rel);
  VLOG(5) << "checking if " << full << " exists";
  struct stat st;
  // Only ENOENT counts as missing. On another failure, such as a denied search permission, the
  // name is answered as if it existed. The result is rel, not the full path.
  if (::stat(full.c_str(), &st) != 0 && errno == ENOENT) return "";
  return rel;
}

bool CheckIfVmDirExist(const std::string& id) {
  if (!IsSingleComponent(id)) return false;
  return !checkExistsOrReturnEmptyString(Join(vmDirPath.Get(), id)).empty();
}

std::string GetImageFilePath(const std::string& name) {
  if (!IsSingleComponent(name)) return "";
  return checkExistsOrReturnEmptyString(imagesDirPath.Get() + "/" + name);
}

std::string GetStateFilePath(const std::string& name) {
  if (!IsSingleComponent(name)) return "";
  return checkExistsOrReturnEmptyString(stateFileDirPath.Get() + "/" + name);
}

bool IsImageFileExists(const std::string& name) { return !GetImageFilePath(name).empty(); }
bool IsStateFileExists(const std::string& name) { return !GetStateFilePath(name).empty(); }

std::string GetVmFilePath(const std::string& id, const std::string& name, std::int64_t version) {
  if (!IsSingleComponent(id) || (!name.empty() && !IsSingleComponent(name))) return "";
  return checkExistsOrReturnEmptyString(vmDirPath.Get() + "/" + id + "/" + std::to_string(version) +
                                        "/" + name);
}

std::string GetBasePath() { return basePath.Get(); }

std::string VmDirFullPath(const std::string& id) { return FullPath(Join(vmDirPath.Get(), id)); }

std::string VersionDirFullPath(const std::string& id, const std::string& version) {
  return FullPath(Join(vmDirPath.Get(), id + "/" + version));
}

// --- Directories --------------------------------------------------------------------

MaybeError CreateVmDir(const std::string& id) {
  if (!IsSingleComponent(id)) return NoSuchFile();
  return MkdirAll(VmDirFullPath(id));
}

MaybeError createDir(const std::string& name, const std::string& dir_setting) {
  return MkdirAll(FullPath(Join(dir_setting, name)));
}

void CreateVersionDir(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return;
  MkdirAll(VersionDirFullPath(id, version));
}

// A single mkdir rather than MkdirAll: if the directory is there already this fails with EEXIST,
// so of several callers just one gets it. The template's directory must exist.
MaybeError CreateVersionDirExclusive(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  std::string full = VersionDirFullPath(id, version);
  if (Calls().Mkdir(full.c_str(), 0777) != 0) return SystemError(errno, "mkdir", full);
  return std::nullopt;
}

MaybeError RenameVersionDirChecked(const std::string& id, const std::string& from,
                                   const std::string& to) {
  if (!IsSingleComponent(id) || !IsSingleComponent(from) || !IsSingleComponent(to)) {
    return NoSuchFile();
  }
  std::string a = VersionDirFullPath(id, from), b = VersionDirFullPath(id, to);
  // rename fails when the target is a directory with entries, so a filled version is not
  // overwritten; an empty target is replaced.
  if (Calls().Rename(a.c_str(), b.c_str()) != 0) return SystemError(errno, "rename", a);
  return std::nullopt;
}

void RenameVersionDir(const std::string& id, const std::string& from, const std::string& to) {
  RenameVersionDirChecked(id, from, to);
}

// A version that does not exist is a success here, by way of RemoveOutOfView; a malformed name is
// an error.
MaybeError DeleteVmDirWithVersion(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  return RemoveOutOfView(VmDirFullPath(id), version);
}

void DeleteVersionDir(const std::string& id, const std::string& version) {
  DeleteVmDirWithVersion(id, version);
}

MaybeError DeleteVmDir(const std::string& id) {
  if (!IsSingleComponent(id)) return NoSuchFile();
  return RemoveOutOfView(FullPath(vmDirPath.Get()), id);
}

// Makes entries created, renamed or removed in the directory durable; syncing a file alone need
// not cover its name.
MaybeError SyncDir(const std::string& full_path) {
  int fd = Calls().Open(full_path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return SystemError(errno, "open", full_path);
  int rc = Calls().Fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SystemError(err, "fsync", full_path);
  return std::nullopt;
}

bool IsRemovalRemainder(std::string_view name) {
  if (name.size() < 1 + 1 + kRemovalMark.size() + kRemovalRandom || name[0] != '.') return false;
  if (name.substr(name.size() - kRemovalRandom - kRemovalMark.size(), kRemovalMark.size()) !=
      kRemovalMark) {
    return false;
  }
  return IsSingleComponent(name);
}

// Looks in the store directory and one level down, in each template's directory. Results are
// relative to the store directory, either name or id/name, the form DeleteRemovalRemainder takes.
// A missing store directory gives an empty list.
Result<std::vector<std::string>> ReadRemovalRemainders() {
  Result<std::vector<std::string>> found;
  const std::string store = FullPath(vmDirPath.Get());
  std::vector<SystemCalls::DirEntry> entries;
  if (Calls().ReadDir(store.c_str(), entries) != 0) {
    if (errno != ENOENT) found.error = SystemError(errno, "readdir", store);
    return found;
  }
  for (const auto& entry : entries) {
    if (IsRemovalRemainder(entry.name)) {
      found.value.push_back(entry.name);
      continue;
    }
    if (entry.name[0] == '.' || !entry.is_dir) continue;
    std::vector<SystemCalls::DirEntry> inside;
    std::string dir = Join(store, entry.name);
    if (Calls().ReadDir(dir.c_str(), inside) != 0) {
      // The template may vanish between the two listings; that is no failure of the whole.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      found.error = SystemError(errno, "readdir", dir);
      // found still holds the names collected so far, unsorted, beside the error.
      return found;
    }
    for (const auto& child : inside) {
      if (IsRemovalRemainder(child.name)) found.value.push_back(entry.name + "/" + child.name);
    }
  }
  std::sort(found.value.begin(), found.value.end());
  return found;
}

MaybeError DeleteRemovalRemainder(const std::string& rel) {
  auto slash = rel.find('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  // Only the last part must look like a removal name, and one directory may precede it. A second
  // slash ends up in the last part and fails IsSingleComponent there.
  if (!IsRemovalRemainder(last) ||
      (slash != std::string::npos && !IsSingleComponent(std::string_view(rel).substr(0, slash)))) {
    return NoSuchFile();
  }
  return RemoveTree(Join(FullPath(vmDirPath.Get()), rel));
}

// --- Opening files ------------------------------------------------------------------

Result<File> openFile(const std::string& name, const std::string& dir_setting) {
  // One step: an existing file keeps its content, a missing one is created.
  return OpenFd(FullPath(Join(dir_setting, name)), O_RDWR | O_APPEND | O_CREAT, 0666, "open");
}

Result<File> OpenVmFile(const std::string& id, const std::string& version,
                        const std::string& name) {
  if (!IsValidVmFileName(id, version, name)) return {File(), NoSuchFile()};
  return openFile(VmRelName(id, version, name), vmDirPath.Get());
}

// Unlike OpenVmFile this never creates the file, so a missing one is reported.
Result<File> OpenVmFileForReading(const std::string& id, const std::string& version,
                                  const std::string& name) {
  if (!IsValidVmFileName(id, version, name)) return {File(), NoSuchFile()};
  return OpenFd(FullPath(Join(vmDirPath.Get(), VmRelName(id, version, name))), O_RDONLY, 0, "open");
}

Result<File> OpenVmFileIfExists(const std::string& id, const std::string& version,
                                const std::string& name) {
  // The name must be in the listing, so names that ReadDirNames leaves out, such as the size file,
  // are never found here. The test comes before the open because OpenVmFile would create a missing
  // file.
  auto files = ListVersionVmFiles(id, version);
  if (!std::binary_search(files.begin(), files.end(), name)) {
    return {File(), Error{std::make_error_code(std::errc::no_such_file_or_directory),
                          "file does not exist"}};
  }
  return OpenVmFile(id, version, name);
}

Result<File> OpenImageFile(const std::string& name) {
  if (!IsSingleComponent(name)) return {File(), NoSuchFile()};
  // Its error is ignored, as the open below then fails and reports the trouble.
  createDir("", imagesDirPath.Get());
  return openFile(name, imagesDirPath.Get());
}

Result<File> OpenStateFile(const std::string& name) {
  if (!IsSingleComponent(name)) return {File(), NoSuchFile()};
  createDir("", stateFileDirPath.Get());
  return openFile(name, stateFileDirPath.Get());
}

Result<File> OpenFile(const std::string& download_path) {
  // Only the forms the pull reply hands out: a store directory setting, "/",
  // then the rest. Anything else (other directories under the base path, such
  // as the file service's or the permission groups') is refused.
  if (download_path.find("..") != std::string::npos) return {File(), NoSuchFile()};
  bool accepted = false;
  for (const std::string& dir : {imagesDirPath.Get(), stateFileDirPath.Get(), vmDirPath.Get()}) {
    // The character after the setting must be a slash; with a setting of images_dir, a prefix test
    // alone would also take images_dirx/f.
    if (!dir.empty() && download_path.size() > dir.size() &&
        download_path.compare(0, dir.size(), dir) == 0 && download_path[dir.size()] == '/') {
      accepted = true;
      break;
    }
  }
  if (!accepted) return {File(), NoSuchFile()};
  return OpenFd(FullPath(download_path), O_RDONLY, 0, "open");
}

// --- Renaming and deleting ------------------------------------------------------------

MaybeError renameFile(const std::string& dir_full_path, const std::string& from,
                      const std::string& to) {
  std::string a = Join(dir_full_path, from), b = Join(dir_full_path, to);
  if (Calls().Rename(a.c_str(), b.c_str()) != 0) return SystemError(errno, "rename", a);
  return std::nullopt;
}

void RenameImageFile(const std::string& from, const std::string& to) {
  if (!IsSingleComponent(from) || !IsSingleComponent(to)) return;
  renameFile(FullPath(imagesDirPath.Get()), from, to);
}

void RenameStateFile(const std::string& from, const std::string& to) {
  if (!IsSingleComponent(from) || !IsSingleComponent(to)) return;
  renameFile(FullPath(stateFileDirPath.Get()), from, to);
}

MaybeError RenameVmFileChecked(const std::string& id, const std::string& version,
                               const std::string& from, const std::string& to) {
  if (!IsValidVmFileName(id, version, from) || !IsSingleComponent(to)) return NoSuchFile();
  std::string dir = version.empty() ? VmDirFullPath(id) : VersionDirFullPath(id, version);
  return renameFile(dir, from, to);
}

void RenameVmFile(const std::string& id, const std::string& version, const std::string& from,
                  const std::string& to) {
  RenameVmFileChecked(id, version, from, to);
}

// Moves the file to the staging directory first and unlinks it there, so it leaves its own
// directory in one step. If the unlink fails, the file is already gone from its directory but
// still takes space under the staged name.
MaybeError deleteFile(const std::string& name, const std::string& dir_setting) {
  if (!IsSingleComponent(name)) return NoSuchFile();
  std::filesystem::path source =
      (std::filesystem::path(basePath.Get()) / dir_setting / name).lexically_normal();
  std::filesystem::path staging = std::filesystem::path(basePath.Get()) / kStagingDir;
  // The directory setting is part of the staged name, so an image and a state file of the same
  // name do not meet.
  std::filesystem::path staged = (staging / (dir_setting + "." + name)).lexically_normal();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Calls().Rename(source.c_str(), staged.c_str()) == 0) {
      if (Calls().Unlink(staged.c_str()) != 0) return SystemError(errno, "remove", staged.string());
      return std::nullopt;
    }
    int err = errno;
    // ENOENT means that either the file or the staging directory is missing. The first time the
    // directory is made and the rename tried again; the second time the file is taken to be
    // missing and the error returned.
    if (err != ENOENT || attempt == 1) return SystemError(err, "rename", source.string());
    if (auto made = MkdirAll(staging.string())) return made;
  }
  return std::nullopt;
}

MaybeError DeleteImageFile(const std::string& name) {
  return deleteFile(name, imagesDirPath.Get());
}
MaybeError DeleteStateFile(const std::string& name) {
  return deleteFile(name, stateFileDirPath.Get());
}

// --- Tags, lists, progress -------------------------------------------------------------

Result<std::string> GetVersionTag(const std::string& id, const std::string& version) {
  // OpenVmFile creates a missing file, so a version without a tag answers with empty text and has
  // an empty tag file afterwards.
  auto file = OpenVmFile(id, version, kTagFile);
  if (!file.ok()) return {std::string(), file.error};
  return file.value.ReadAll();
}

MaybeError SetVersionTag(const std::string& id, const std::string& version,
                         const std::string& tag) {
  auto file = OpenVmFile(id, version, kTagFile);
  if (!file.ok()) return file.error;
  if (auto err = file.value.Write(tag)) return err;
  return file.value.Sync();
}

Result<std::vector<std::string>> GetVmDepFileNames(const std::string& id,
                                                   const std::string& version,
                                                   const std::string& list_name) {
  // A direct read-only open: the lists are never among the names listDir
  // hides, so this answers as the listing test would, without a readdir.
  auto file = OpenVmFileForReading(id, version, list_name);
  if (!file.ok()) {
    if (file.error->NotExist()) {
      return {{}, Error{file.error->code, "file does not exist"}};
    }
    return {{}, file.error};
  }
  constexpr std::size_t kMaxLine = 65536;
  std::vector<std::string> lines;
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
        // Drops one carriage return, so lists with Windows line ends give the same names.
        if (!current.empty() && current.back() == '\r') current.pop_back();
        // Blank lines are kept as empty names: a, a blank line and b give three entries. The clear
        // puts the moved-from string back into a known state.
        lines.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(buffer[i]);
        // Bounds the memory a damaged list without line ends can take; a line of 65536 bytes still
        // passes.
        if (current.size() > kMaxLine) {
          return {{},
                  Error{std::make_error_code(std::errc::value_too_large),
                        "line longer than " + std::to_string(kMaxLine) + " bytes in " + list_name +
                            " of " + id + "/" + version}};
        }
      }
    }
  }
  // A last line without a newline still counts, while a file that ends in a newline adds no empty
  // name.
  if (!current.empty()) {
    if (current.back() == '\r') current.pop_back();
    lines.push_back(std::move(current));
  }
  return {std::move(lines), std::nullopt};
}

std::string progressFilePath(const std::string& id, const std::string& version) {
  return (std::filesystem::path(basePath.Get()) / vmDirPath.Get() / id / version / kProgressFile)
      .lexically_normal()
      .string();
}

MaybeError TouchProgressFile(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  std::string path = progressFilePath(id, version);
  // Opened without O_TRUNC or O_EXCL: a present file keeps its content and only its times move.
  // The version's directory must exist.
  int fd = Calls().Open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return SystemError(errno, "open", path);
  int rc = ::futimens(fd, nullptr);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SystemError(err, "chtimes", path);
  return std::nullopt;
}

// A fixed time, not the clock's, returned beside each error by the two time functions below;
// callers should test the error first.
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

Result<std::chrono::system_clock::time_point> GetVersionDirTime(const std::string& id,
                                                                const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) {
    return {ProgressErrorTime(), NoSuchFile()};
  }
  return ModTime(VersionDirFullPath(id, version));
}

MaybeError DeleteProgressFile(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  std::string path = progressFilePath(id, version);
  // Unlike in RemoveSizeFile, a missing file is an error here.
  if (Calls().Unlink(path.c_str()) != 0) return SystemError(errno, "remove", path);
  return std::nullopt;
}

}  // namespace storage_driver
