/*
 * Stores SHA-256 digests as small record files and reads, lists and removes them. Both writers go
 * the same way: a temporary is created and locked in the incoming directory, filled, synced,
 * renamed to its final name, and the target directory is synced last. The readers share one
 * routine that tells a missing record from a damaged one. Removal of a shared record first looks
 * at the lock on the matching upload name, so that it does not take a record from a receipt in
 * progress. All state lies in the file system; nothing is cached between calls.
 */
#include "registry/storage_driver/digests.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "registry/storage_driver/random_names.h"
#include "registry/storage_driver/store_dirs.h"
#include "registry/storage_driver/store_files.h"
#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_lock.h"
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
  // A new entry is durable only once the directory that holds it is synced, so the walk starts at
  // the parent of the leaf. With base /s and full /s/.registry_digests/images_dir it syncs
  // /s/.registry_digests, then /s, and stops there.
  for (std::string dir = full;;) {
    std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
    if (auto err = SyncDir(dir)) return err;
    if (dir.size() <= base.size()) break;
  }
  return std::nullopt;
}

// Whether the inode open as `fd` is the one named `full` now.
bool SameInode(int fd, const std::string& full) {
  // Inode numbers are unique only within one device, so both are compared. A failed stat, as when
  // the name is gone, counts as not the same.
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(full.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Creates a new temporary under the incoming directory and locks it; the
// lock counts only on the inode that still has the name (gc may have
// removed a temporary between its creation and its lock: take another).
Result<File> CreateIncoming(const std::string& incoming, std::string* tmp) {
  // Three attempts at most, 0 to 2. A lock held by someone else or a name lost before the lock
  // leads to a new random name; a failed open ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    *tmp = incoming + "/" + MakeRandomStringWithLength(12);
    File file(Calls().Open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.IsOpen()) return {File(), SystemError(errno, "open", *tmp)};
    if (Calls().Flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      Calls().Unlink(tmp->c_str());
      if (err != EWOULDBLOCK || attempt == 2) return {File(), SystemError(err, "flock", *tmp)};
    } else if (SameInode(file.fd(), *tmp)) {
      return {std::move(file), std::nullopt};
    } else if (attempt == 2) {
      return {File(), SystemError(ENOENT, "lock", *tmp)};
    }
  }
}

// Writes the record into a new temporary under the incoming directory,
// fsynced and still locked by `holder`; returns its full path.
Result<std::string> WriteIncoming(const Sha256Digest& digest, File& holder) {
  const std::string incoming = FullPath(Join(kDigestsDir, kDigestsIncoming));
  if (auto err = MakeDurableDir(incoming)) return {std::string(), err};
  std::string tmp;
  auto created = CreateIncoming(incoming, &tmp);
  if (!created.ok()) return {std::string(), created.error};
  // Handed to the caller before the first write, so the lock outlives this function and still
  // holds during the rename.
  holder = std::move(created.value);
  MaybeError err = holder.Write(DigestRecord(digest));
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial record.
  if (!err) err = holder.Sync();
  if (err) {
    Calls().Unlink(tmp.c_str());
    return {std::string(), err};
  }
  return {tmp, std::nullopt};
}

// The temporary renamed to dir/name, then dir synced.
MaybeError PlaceRecord(const std::string& tmp, const std::string& dir, const std::string& name) {
  const std::string target = dir + "/" + name;
  // Rename replaces an existing record in one step, so a reader sees the old one or the new one
  // whole. It works only within one file system.
  if (Calls().Rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    Calls().Unlink(tmp.c_str());
    return SystemError(err, "rename", target);
  }
  return SyncDir(dir);
}

// Three outcomes: a digest, nothing without an error when the record is missing, or an error. A
// path component that is not a directory also counts as missing, since no record can lie below it.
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
  // Only EWOULDBLOCK means that someone holds the lock. If the probe itself gets it, the close
  // below gives it up again, so the answer holds only for this moment.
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
  // The rename needs this directory, so it is made before the temporary.
  if (auto err = MakeDurableDir(dir)) return err;
  File holder;  // the temporary stays locked until renamed
  auto tmp = WriteIncoming(digest, holder);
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
  // The lock file lies beside the stored file, not beside the record: images_dir/b.img.upload
  // guards .registry_digests/images_dir/b.img. While it is locked the record stays and the call
  // still succeeds.
  if (LockedByReceipt(FullPath(Join(dir_setting, name + kUploadSuffix)))) return std::nullopt;
  const std::string path = SharedRecordDir(dir_setting) + "/" + name;
  if (Calls().Unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return SystemError(errno, "remove", path);
  }
  return std::nullopt;
}

namespace {

// Regular files of a record directory (no dot names), in byte order.
Result<std::vector<std::string>> RecordNames(const std::string& full) {
  Result<std::vector<std::string>> names;
  std::vector<SystemCalls::DirEntry> entries;
  if (Calls().ReadDir(full.c_str(), entries) != 0) {
    if (errno != ENOENT) names.error = SystemError(errno, "readdir", full);
    return names;
  }
  for (auto& entry : entries) {
    if (entry.name.empty() || entry.name[0] == '.' || entry.is_dir) continue;
    names.value.push_back(std::move(entry.name));
  }
  std::sort(names.value.begin(), names.value.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListSharedDigests(const std::string& dir_setting) {
  return RecordNames(SharedRecordDir(dir_setting));
}

Result<std::vector<std::string>> ListIncomingDigests() {
  // Names of temporaries are URL-safe base64, which has no dot, so the filter on dot names hides
  // none of them.
  return RecordNames(FullPath(Join(kDigestsDir, kDigestsIncoming)));
}

Result<bool> RemoveOrphanSharedDigest(const std::string& dir_setting, const std::string& name) {
  if (!IsSingleComponent(name) || HasUploadSuffix(name)) return {false, std::nullopt};
  const std::string file = FullPath(Join(dir_setting, name));
  const std::string lock_path = file + kUploadSuffix;
  // The receipt lock, as a receipt takes it; a body left by a lost receipt
  // stays for gc's own rule on leftover temporaries.
  bool created = true;
  // O_EXCL tells whether this call made the lock file. Only then is it unlinked at the end; one
  // found here may carry a body from a receipt.
  int fd = Calls().Open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // No directory yet: make it, as a receipt would, and lock there.
    if (auto err = MkdirAll(FullPath(dir_setting))) return {false, err};
    fd = Calls().Open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = Calls().Open(lock_path.c_str(), O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    if (errno == ENOENT) return {false, std::nullopt};  // taken and renamed by a receipt
    return {false, SystemError(errno, "open", lock_path)};
  }
  // Stays false unless the unlink of the record succeeds. A lock on an inode that has lost its
  // name guards nothing, so in that case too nothing is removed.
  Result<bool> removed{false, std::nullopt};
  if (Calls().Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) removed.error = SystemError(errno, "flock", lock_path);
  } else if (SameInode(fd, lock_path)) {
    struct stat st;
    // The file is looked for only under the lock, because a receipt could otherwise rename its
    // body into place between the check and the unlink. Only ENOENT proves it missing; after
    // another stat failure the record stays.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      const std::string record = SharedRecordDir(dir_setting) + "/" + name;
      if (Calls().Unlink(record.c_str()) == 0) {
        removed.value = true;
      } else if (errno != ENOENT) {
        removed.error = SystemError(errno, "remove", record);
      }
    }
    // Ours and still locked: no receipt wrote into it.
    if (created) Calls().Unlink(lock_path.c_str());
  }
  ::close(fd);
  return removed;
}

Result<bool> RemoveAbandonedIncoming(const std::string& name) {
  if (!IsSingleComponent(name)) return {false, std::nullopt};
  return RemoveUnheldFile(FullPath(Join(kDigestsDir, Join(kDigestsIncoming, name))));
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
  File holder;
  auto tmp = WriteIncoming(digest, holder);
  if (!tmp.ok()) return tmp.error;
  // The version directory is not created here: when it is missing the rename fails and the
  // temporary is removed.
  return PlaceRecord(tmp.value, VersionDirFullPath(id, version), VersionDigestName(name));
}

Result<std::optional<Sha256Digest>> ReadDownloadDigest(const std::string& download_path) {
  // Any two dots in a row end the search, even inside a name such as a..b.
  if (download_path.find("..") != std::string::npos) return {std::nullopt, std::nullopt};
  auto rest_after = [&](const std::string& dir) -> std::optional<std::string_view> {
    // For images_dir/a.img and images_dir the path has 16 characters, the one at index 10 is the
    // slash, and a.img is left. The path images_dir/ has only 11, not more than 10 + 1, so no
    // empty name gets through.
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
    // For abc/1/abc.yaml the slashes are at 3 and 5, which gives id abc, version 1 and name
    // abc.yaml. Further slashes stay in the name, so abc/1/x/abc.yaml fails the single component
    // check below.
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
