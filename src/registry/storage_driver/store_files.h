// Opening, renaming and deleting the store's files.
#pragma once

#include <string>

#include "registry/storage_driver/store_error.h"
#include "registry/storage_driver/store_file.h"

namespace storage_driver {

// --- Opening -------------------------------------------------------------------

// Open-or-create dir_setting/name (may hold "/") for reading and appending.
Result<File> openFile(const std::string& name, const std::string& dir_setting);
Result<File> OpenVmFile(const std::string& id, const std::string& version, const std::string& name);
Result<File> OpenVmFileForReading(const std::string& id, const std::string& version,
                                  const std::string& name);
// OpenVmFile when `name` is listed in the version directory, else the error
// "file does not exist".
Result<File> OpenVmFileIfExists(const std::string& id, const std::string& version,
                                const std::string& name);
Result<File> OpenImageFile(const std::string& name);
Result<File> OpenStateFile(const std::string& name);
// Opens a download path read-only. Only paths that begin with one of the three
// store directory settings and "/" and contain no ".." are accepted;
// anything else fails with "no such file".
Result<File> OpenFile(const std::string& download_path);

// --- Renaming and deleting -------------------------------------------------------

MaybeError renameFile(const std::string& dir_full_path, const std::string& from,
                      const std::string& to);
MaybeError RenameVmFileChecked(const std::string& id, const std::string& version,
                               const std::string& from, const std::string& to);
// Replaces the file `name` of a template (version empty) or version
// directory by `content` whole: written and synced under `temporary` (a
// name the listings hide), then renamed over `name`. The temporary is
// removed when a step fails, and the old file stays. The directory itself
// is not synced.
MaybeError ReplaceVmFile(const std::string& id, const std::string& version, const std::string& name,
                         const std::string& temporary, const std::string& content);
// Removes dir_setting/name through the staging directory.
MaybeError deleteFile(const std::string& name, const std::string& dir_setting);
MaybeError DeleteImageFile(const std::string& name);
MaybeError DeleteStateFile(const std::string& name);

}  // namespace storage_driver
