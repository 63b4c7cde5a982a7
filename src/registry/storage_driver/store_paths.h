// Existence tests and paths of the store's files. Download paths are
// relative to basePath; the *FullPath forms are basePath joined with them.
#pragma once

#include <cstdint>
#include <string>

namespace storage_driver {

// `rel` unless the file system reports "does not exist" for basePath/rel.
std::string checkExistsOrReturnEmptyString(const std::string& rel);
bool CheckIfVmDirExist(const std::string& id);
bool IsImageFileExists(const std::string& name);
bool IsStateFileExists(const std::string& name);
std::string GetImageFilePath(const std::string& name);
std::string GetStateFilePath(const std::string& name);
// vmDirPath/id/N/name when it exists, else empty. An empty name gives the
// version directory's path (ending in "/").
std::string GetVmFilePath(const std::string& id, const std::string& name, std::int64_t version);
std::string GetBasePath();

// Absolute-or-relative full paths (basePath joined with the parts).
std::string VmDirFullPath(const std::string& id);
std::string VersionDirFullPath(const std::string& id, const std::string& version);

}  // namespace storage_driver
