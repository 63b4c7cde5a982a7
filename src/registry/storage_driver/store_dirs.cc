/*
 * Creates, renames, removes and syncs template and version directories, and finds what interrupted
 * removals left behind. Operations that take an id or version refuse a part that is not a single
 * component before building a path from it. Removals go through RemoveOutOfView, which hides a
 * directory and then deletes it; ReadRemovalRemainders lists the hidden names that stayed, and
 * DeleteRemovalRemainder takes one of its results to finish the job.
 */
#include "registry/storage_driver/store_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_paths.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

using internal::FullPath;
using internal::Join;
using internal::kRemovalMark;
using internal::kRemovalRandom;
using internal::MkdirAll;
using internal::NoSuchFile;
using internal::RemoveOutOfView;
using internal::RemoveTree;

MaybeError CreateVmDir(const std::string& id) {
  if (!IsSingleComponent(id)) return NoSuchFile();
  return MkdirAll(VmDirFullPath(id));
}

// An empty `name` makes dir_setting itself: Join then yields a trailing "/", which MkdirAll steps
// over.
MaybeError createDir(const std::string& name, const std::string& dir_setting) {
  return MkdirAll(FullPath(Join(dir_setting, name)));
}

MaybeError CreateVersionDirExclusive(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  std::string full = VersionDirFullPath(id, version);
  // A single mkdir rather than MkdirAll, so that of two racing creators just one succeeds; the
  // template directory has to exist already.
  if (Calls().Mkdir(full.c_str(), 0777) != 0) return SystemError(errno, "mkdir", full);
  return std::nullopt;
}

MaybeError RenameVersionDirChecked(const std::string& id, const std::string& from,
                                   const std::string& to) {
  if (!IsSingleComponent(id) || !IsSingleComponent(from) || !IsSingleComponent(to)) {
    return NoSuchFile();
  }
  std::string a = VersionDirFullPath(id, from), b = VersionDirFullPath(id, to);
  // rename(2) replaces an empty target directory but fails on one that holds entries.
  if (Calls().Rename(a.c_str(), b.c_str()) != 0) return SystemError(errno, "rename", a);
  return std::nullopt;
}

MaybeError DeleteVmDirWithVersion(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return NoSuchFile();
  return RemoveOutOfView(VmDirFullPath(id), version);
}

MaybeError DeleteVmDir(const std::string& id) {
  if (!IsSingleComponent(id)) return NoSuchFile();
  return RemoveOutOfView(FullPath(vmDirPath.Get()), id);
}

MaybeError SyncDir(const std::string& full_path) {
  int fd = Calls().Open(full_path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return SystemError(errno, "open", full_path);
  int rc = Calls().Fsync(fd);
  // close() may overwrite errno, so the value left by fsync is kept first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return SystemError(err, "fsync", full_path);
  return std::nullopt;
}

bool IsRemovalRemainder(std::string_view name) {
  // The shortest match has 17 characters, as in ".7.removing-abcde": a dot, a one-character name,
  // the 10-character mark and 5 random ones. The length check also keeps the substr offset below
  // from wrapping.
  if (name.size() < 1 + 1 + kRemovalMark.size() + kRemovalRandom || name[0] != '.') return false;
  if (name.substr(name.size() - kRemovalRandom - kRemovalMark.size(), kRemovalMark.size()) !=
      kRemovalMark) {
    return false;
  }
  return IsSingleComponent(name);
}

Result<std::vector<std::string>> ReadRemovalRemainders() {
  Result<std::vector<std::string>> found;
  const std::string store = FullPath(vmDirPath.Get());
  std::vector<SystemCalls::DirEntry> entries;
  if (Calls().ReadDir(store.c_str(), entries) != 0) {
    // A store directory that does not exist yet counts as having no remainders.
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
      // The directory may have been removed or replaced since the outer listing, which is no
      // error.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      found.error = SystemError(errno, "readdir", dir);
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
  // Everything after the first "/" is checked as one name, so "web/x/.3.removing-abcde" is
  // refused: its tail does not start with a dot.
  std::string_view last =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (!IsRemovalRemainder(last) ||
      (slash != std::string::npos && !IsSingleComponent(std::string_view(rel).substr(0, slash)))) {
    return NoSuchFile();
  }
  return RemoveTree(Join(FullPath(vmDirPath.Get()), rel));
}

}  // namespace storage_driver
