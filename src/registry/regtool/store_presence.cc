/*
 * Tells whether the configured base path holds a store and, if not, words the reason. The checks
 * run from general to specific: the path can be looked up, it is a directory, and it contains at
 * least one known part. An empty optional therefore means success, and a string is the refusal.
 */
#include "registry/regtool/store_presence.h"

#include <filesystem>
#include <system_error>

#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/store_settings.h"

namespace regtool {

std::optional<std::string> MissingStore() {
  namespace fs = std::filesystem;
  const fs::path base = storage_driver::basePath.Get();
  std::error_code error;
  const fs::file_status status = fs::status(base, error);
  if (!fs::exists(status)) {
    // A missing path also sets `error`, so it is excluded here and gets the plainer message below.
    if (error && error != std::errc::no_such_file_or_directory) {
      return "cannot read the store at " + base.string() + ": " + error.message();
    }
    return "no store at " + base.string() + ": the directory does not exist";
  }
  if (!fs::is_directory(status)) return "no store at " + base.string() + ": not a directory";
  const std::string parts[] = {
      storage_driver::vmDirPath.Get(),        storage_driver::imagesDirPath.Get(),
      storage_driver::stateFileDirPath.Get(), storage_driver::kStoreLockFile,
      storage_driver::kChangesFile,           storage_driver::kStagingDir};
  for (const auto& part : parts) {
    // One part is enough. symlink_status does not follow links, so even a dangling link counts as
    // a part.
    if (fs::exists(fs::symlink_status(base / part, error))) return std::nullopt;
  }
  return "no store at " + base.string() + ": none of " + storage_driver::vmDirPath.Get() + ", " +
         storage_driver::imagesDirPath.Get() + ", " + storage_driver::stateFileDirPath.Get() +
         " or " + storage_driver::kStoreLockFile + " is there";
}

}  // namespace regtool
