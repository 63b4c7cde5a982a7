#include "registry/storage_driver/digests.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "registry/storage_driver/random_names.h"
#include "registry/storage_driver/store_dirs.h"
#include "registry/storage_driver/store_files.h"
#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_paths.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

using internal::FullPath;
using internal::Join;
using internal::MkdirAll;
using internal::NoSuchFile;

namespace {

// A record is 65 bytes; anything much longer is not one.
constexpr std::size_t kRecordLimit = 256;

std::string SharedRecordDir(const std::string& dir_setting) {
  return FullPath(Join(kDigestsDir, dir_setting));
}

// Creates `full` (and parents) when missing, syncing the parent of each
// directory made so the new entries persist.
MaybeError MakeDurableDir(const std::string& full) {
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) return std::nullopt;
  if (auto err = MkdirAll(full)) return err;
  // From the new directory up to the base path, each parent once.
  std::string base = FullPath("");
  for (std::string dir = full;;) {
    std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
    if (auto err = SyncDir(dir)) return err;
    if (dir.size() <= base.size()) break;
  }
  return std::nullopt;
}

// Writes the record into a new temporary under the incoming directory,
// fsynced; returns its full path.
Result<std::string> WriteIncoming(const Sha256Digest& digest) {
  const std::string incoming = FullPath(Join(kDigestsDir, kDigestsIncoming));
  if (auto err = MakeDurableDir(incoming)) return {std::string(), err};
  const std::string tmp = incoming + "/" + MakeRandomStringWithLength(12);
  File file(Calls().Open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file.IsOpen()) return {std::string(), SystemError(errno, "open", tmp)};
  MaybeError err = file.Write(DigestRecord(digest));
  if (!err) err = file.Sync();
  if (auto closed = file.Close(); !err) err = closed;
  if (err) {
    Calls().Unlink(tmp.c_str());
    return {std::string(), err};
  }
  return {tmp, std::nullopt};
}

// The temporary renamed to dir/name, then dir synced.
MaybeError PlaceRecord(const std::string& tmp, const std::string& dir, const std::string& name) {
  const std::string target = dir + "/" + name;
  if (Calls().Rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    Calls().Unlink(tmp.c_str());
    return SystemError(err, "rename", target);
  }
  return SyncDir(dir);
}

Result<std::optional<Sha256Digest>> ReadRecord(Result<File> opened, const std::string& what) {
  if (!opened.ok()) {
    if (opened.error->NotExist() || opened.error->code == std::errc::not_a_directory) {
      return {std::nullopt, std::nullopt};
    }
    return {std::nullopt, opened.error};
  }
  auto text = opened.value.ReadAll(kRecordLimit);
  if (!text.ok()) return {std::nullopt, text.error};
  auto digest = ParseDigestRecord(text.value);
  if (!digest) {
    return {std::nullopt, Error{std::make_error_code(std::errc::illegal_byte_sequence),
                                "digest record of " + what + " is not a digest"}};
  }
  return {digest, std::nullopt};
}

// Whether a receipt holds dir_full/name locked now.
bool LockedByReceipt(const std::string& full) {
  int fd = Calls().Open(full.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

}  // namespace

std::string DigestRecord(const Sha256Digest& digest) { return digest.Hex() + "\n"; }

std::optional<Sha256Digest> ParseDigestRecord(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return platform::digest::ParseHex(text);
}

std::string VersionDigestName(const std::string& name) { return kVersionDigestPrefix + name; }

MaybeError WriteSharedDigest(const std::string& dir_setting, const std::string& name,
                             const Sha256Digest& digest) {
  if (!IsSingleComponent(name)) return NoSuchFile();
  const std::string dir = SharedRecordDir(dir_setting);
  if (auto err = MakeDurableDir(dir)) return err;
  auto tmp = WriteIncoming(digest);
  if (!tmp.ok()) return tmp.error;
  return PlaceRecord(tmp.value, dir, name);
}

Result<std::optional<Sha256Digest>> ReadSharedDigest(const std::string& dir_setting,
                                                     const std::string& name) {
  if (!IsSingleComponent(name)) return {std::nullopt, std::nullopt};
  const std::string path = SharedRecordDir(dir_setting) + "/" + name;
  return ReadRecord(internal::OpenFd(path, O_RDONLY | O_CLOEXEC, 0, "open"),
                    dir_setting + "/" + name);
}

MaybeError RemoveSharedDigest(const std::string& dir_setting, const std::string& name) {
  if (!IsSingleComponent(name) || HasUploadSuffix(name)) return std::nullopt;
  if (LockedByReceipt(FullPath(Join(dir_setting, name + kUploadSuffix)))) return std::nullopt;
  const std::string path = SharedRecordDir(dir_setting) + "/" + name;
  if (Calls().Unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return SystemError(errno, "remove", path);
  }
  return std::nullopt;
}

Result<std::optional<Sha256Digest>> ReadVersionFileDigest(const std::string& id,
                                                          const std::string& version,
                                                          const std::string& name) {
  if (!IsSingleComponent(name)) return {std::nullopt, std::nullopt};
  return ReadRecord(OpenVmFileForReading(id, version, VersionDigestName(name)),
                    vmDirPath.Get() + "/" + id + "/" + version + "/" + name);
}

MaybeError WriteVersionFileDigest(const std::string& id, const std::string& version,
                                  const std::string& name, const Sha256Digest& digest) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version) || !IsSingleComponent(name)) {
    return NoSuchFile();
  }
  auto tmp = WriteIncoming(digest);
  if (!tmp.ok()) return tmp.error;
  return PlaceRecord(tmp.value, VersionDirFullPath(id, version), VersionDigestName(name));
}

Result<std::optional<Sha256Digest>> ReadDownloadDigest(const std::string& download_path) {
  if (download_path.find("..") != std::string::npos) return {std::nullopt, std::nullopt};
  auto rest_after = [&](const std::string& dir) -> std::optional<std::string_view> {
    if (dir.empty() || download_path.size() <= dir.size() + 1 ||
        download_path.compare(0, dir.size(), dir) != 0 || download_path[dir.size()] != '/') {
      return std::nullopt;
    }
    return std::string_view(download_path).substr(dir.size() + 1);
  };
  for (const std::string& dir : {imagesDirPath.Get(), stateFileDirPath.Get()}) {
    if (auto name = rest_after(dir); name && IsSingleComponent(*name)) {
      return ReadSharedDigest(dir, std::string(*name));
    }
  }
  if (auto rest = rest_after(vmDirPath.Get())) {
    std::size_t first = rest->find('/');
    std::size_t second = first == std::string_view::npos ? first : rest->find('/', first + 1);
    if (second == std::string_view::npos) return {std::nullopt, std::nullopt};
    std::string id(rest->substr(0, first));
    std::string version(rest->substr(first + 1, second - first - 1));
    std::string name(rest->substr(second + 1));
    if (IsVersionName(version) && IsSingleComponent(id) && IsSingleComponent(name)) {
      return ReadVersionFileDigest(id, version, name);
    }
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace storage_driver
