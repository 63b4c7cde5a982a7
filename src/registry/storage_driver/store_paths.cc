/*
 * Builds paths from the settings and tests whether they exist. The lookups check each outside name
 * before joining it, then return a path relative to basePath, or an empty string for a refused
 * name and a missing file alike. The boolean tests only ask whether that string is empty.
 */
#include "registry/storage_driver/store_paths.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <cerrno>

#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_settings.h"

namespace storage_driver {

using internal::FullPath;
using internal::Join;

std::string checkExistsOrReturnEmptyString(const std::string& rel) {
  std::string full = FullPath(rel);
  VLOG(5) << "checking if " << full << " exists";
  struct stat st;
  // Only ENOENT counts as absent; after another failure, such as EACCES, the path is returned as
  // if it existed. stat follows links, so a dangling link is absent.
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

// With the default settings, id "a", version 3 and an empty name give "vm_dir/a/3/".
std::string GetVmFilePath(const std::string& id, const std::string& name, std::int64_t version) {
  if (!IsSingleComponent(id) || (!name.empty() && !IsSingleComponent(name))) return "";
  return checkExistsOrReturnEmptyString(vmDirPath.Get() + "/" + id + "/" + std::to_string(version) +
                                        "/" + name);
}

std::string GetBasePath() { return basePath.Get(); }

// Neither this nor VersionDirFullPath checks its arguments or whether the directory exists.
std::string VmDirFullPath(const std::string& id) { return FullPath(Join(vmDirPath.Get(), id)); }

std::string VersionDirFullPath(const std::string& id, const std::string& version) {
  return FullPath(Join(vmDirPath.Get(), id + "/" + version));
}

}  // namespace storage_driver
