/*
 * Walks the store for files that can carry a recorded SHA-256 digest and checks their content
 * against it. ListStoredFiles gathers records from the shared directories and from version
 * directories with plain number names; a directory that cannot be read is noted in `unreadable`
 * and the walk goes on. Each record then tells the digest functions where its digest is kept.
 * VerifyStoredFile compares the recorded digest with a fresh hash and, when they differ, looks at
 * the record and the file once more before it reports a mismatch.
 */
#include "registry/storage_driver/stored_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "registry/storage_driver/store_files.h"
#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_listing.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_paths.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

using internal::FullPath;
using internal::Join;

namespace {

// Also the most that one on_read call can report.
constexpr std::size_t kReadBytes = 1024 * 1024;

// A replaced file shows in the device or inode, and one rewritten in place normally in the size or
// time. The time is in nanoseconds: 2 s and 5 ns give 2000000005.
FileIdentity IdentityFrom(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Regular files of basePath/dir (sizes from lstat), dot-names and
// "*.upload" left out, in byte order.
// A version's own bookkeeping, which carries no digest.
bool IsBookkeeping(const std::string& name) {
  return name == kTagFile || name == kImagesList || name == kStateFilesList || name == kSizeFile ||
         name.rfind(kTmpSizePrefix, 0) == 0;
}

// `make` builds the record from the bare name, and the size is filled in here. version_dir picks
// the names to leave out: bookkeeping files in a version directory, "*.upload" in a shared one.
void AddRegularFiles(const std::string& dir, const std::function<StoredFile(std::string)>& make,
                     bool version_dir, StoredFiles& into) {
  std::vector<SystemCalls::DirEntry> entries;
  const std::string full = FullPath(dir);
  if (Calls().ReadDir(full.c_str(), entries) != 0) {
    // A missing directory counts as empty, not as unreadable.
    if (errno != ENOENT) into.unreadable.push_back(SystemError(errno, "readdir", full).text);
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    if (version_dir ? IsBookkeeping(entry.name) : HasUploadSuffix(entry.name)) continue;
    struct stat st;
    // lstat does not follow links, so symbolic links are skipped, as is a file removed since the
    // directory was read.
    if (::lstat((full + "/" + entry.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    StoredFile file = make(entry.name);
    file.size = st.st_size;
    into.files.push_back(std::move(file));
  }
}

}  // namespace

StoredFiles ListStoredFiles() {
  StoredFiles found;
  for (const std::string& dir : {imagesDirPath.Get(), stateFileDirPath.Get()}) {
    // Shared files carry their directory in dir_setting and no id or version; version files below
    // do the reverse. The digest functions choose by that.
    AddRegularFiles(
        dir,
        [&](std::string name) {
          return StoredFile{dir + "/" + name, dir, "", "", std::move(name), 0};
        },
        false, found);
  }
  auto ids = ReadVmsDir();
  // Not an error when the directory is absent; the value is then empty and the loop does not run.
  if (!ids.ok() && !ids.error->NotExist()) found.unreadable.push_back(ids.error->text);
  for (const auto& id : ids.value) {
    auto versions = ReadVmVersions(id);
    if (!versions.ok() && !versions.error->NotExist()) {
      found.unreadable.push_back(versions.error->text);
    }
    for (const auto& version : versions.value) {
      // ReadVmVersions also lists "N.upload" directories, which are left out here.
      if (!IsVersionName(version)) continue;
      const std::string dir = Join(vmDirPath.Get(), id + "/" + version);
      AddRegularFiles(
          dir,
          [&](std::string name) {
            return StoredFile{dir + "/" + name, "", id, version, std::move(name), 0};
          },
          true, found);
    }
  }
  return found;
}

Result<std::optional<Sha256Digest>> ReadStoredDigest(const StoredFile& file) {
  if (!file.dir_setting.empty()) return ReadSharedDigest(file.dir_setting, file.name);
  return ReadVersionFileDigest(file.id, file.version, file.name);
}

MaybeError WriteStoredDigest(const StoredFile& file, const Sha256Digest& digest) {
  if (!file.dir_setting.empty()) return WriteSharedDigest(file.dir_setting, file.name, digest);
  return WriteVersionFileDigest(file.id, file.version, file.name, digest);
}

// Empty when stat fails. That differs from any identity, so VerifyStoredFile treats a vanished
// file as changed.
std::optional<FileIdentity> IdentityOf(const StoredFile& file) {
  struct stat st;
  if (::stat(FullPath(file.path).c_str(), &st) != 0) return std::nullopt;
  return IdentityFrom(st);
}

Result<HashedFile> HashStoredFile(const StoredFile& file, const OnRead& on_read) {
  const std::string full = FullPath(file.path);
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since it was listed.
  File in(Calls().Open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!in.IsOpen()) return {HashedFile{}, SystemError(errno, "open", full)};
  HashedFile hashed;
  struct stat st;
  // Taken from the open descriptor, so it describes the very file being hashed even if the name
  // moves to another. Taking it before the first read lets a later comparison notice a write made
  // during the hashing.
  if (::fstat(in.fd(), &st) != 0) return {HashedFile{}, SystemError(errno, "stat", full)};
  hashed.identity = IdentityFrom(st);
  ::posix_fadvise(in.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique<char[]>(kReadBytes);
  platform::digest::Sha256 hash;
  for (;;) {
    auto n = in.Read(buffer.get(), kReadBytes);
    if (!n.ok()) return {HashedFile{}, SystemError(n.error->code.value(), "read", full)};
    if (n.value == 0) break;
    hash.Update(buffer.get(), n.value);
    hashed.bytes += static_cast<std::int64_t>(n.value);
    // Called after each block is hashed; returning false abandons the file with an "interrupted"
    // error. An empty function is not called.
    if (on_read && !on_read(n.value)) {
      return {HashedFile{}, Error{std::make_error_code(std::errc::interrupted),
                                  "reading " + full + " interrupted"}};
    }
  }
  hashed.digest = hash.Final();
  return {hashed, std::nullopt};
}

// The record is read before the content, so a record that cannot be read costs no hashing. An
// interrupted read comes back as kUnreadable with its error.
Verification VerifyStoredFile(const StoredFile& file, const OnRead& on_read) {
  auto recorded = ReadStoredDigest(file);
  if (!recorded.ok()) return {Verdict::kUnreadable, 0, recorded.error};
  auto hashed = HashStoredFile(file, on_read);
  if (!hashed.ok()) {
    if (hashed.error->NotExist()) return {Verdict::kGone, 0, std::nullopt};
    return {Verdict::kUnreadable, 0, hashed.error};
  }
  const std::int64_t bytes = hashed.value.bytes;
  // Decided only after hashing, so a file without a digest is still read to its end and its bytes
  // are counted.
  if (!recorded.value) return {Verdict::kNoDigest, bytes, std::nullopt};
  if (*recorded.value == hashed.value.digest) return {Verdict::kMatch, bytes, std::nullopt};
  // Before calling it damage: the name may hold another file, or another
  // record, by now (a removal and a new push of the name meanwhile).
  auto now = ReadStoredDigest(file);
  // kMismatch needs the same file and the same record as before. If the name was pushed anew
  // during the hashing, the identity differs and the result is kGone; so it is when the record
  // changed or can no longer be read.
  if (IdentityOf(file) != hashed.value.identity || !now.ok() || now.value != recorded.value) {
    return {Verdict::kGone, bytes, std::nullopt};
  }
  return {Verdict::kMismatch, bytes, std::nullopt};
}

}  // namespace storage_driver
