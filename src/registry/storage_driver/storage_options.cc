/*
 * Ties the store's global settings to command-line options by address, so a parsed value lands in
 * the very objects the store's functions read.
 */
#include "registry/storage_driver/storage_options.h"

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/store_lock.h"

namespace storage_driver {

void RegisterOptions(flag::FlagSet& set) {
  set.StringVar(&basePath, "base-path", kDefaultBasePath,
                "Standalone Registry's data storage path");
  // This and the next two directories are joined to the base path with a slash at each use, as in
  // SharedFileLength, so they are given relative to it.
  set.StringVar(&vmDirPath, "vm-dir-path", kDefaultVmDirPath,
                "The path to the vm metadata directory (relative to base)");
  set.StringVar(&imagesDirPath, "image-dir-path", kDefaultImagesDirPath,
                "The path to the images directory (relative to base)");
  set.StringVar(&stateFileDirPath, "state-file-dir-path", kDefaultStateFileDirPath,
                "The path to the state files (relative to base)");
  set.DurationVar(&storeLockWait, "store-lock-wait", kDefaultStoreLockWait,
                  "How long a push, deletion or revert waits for the store lock before it is "
                  "refused (the lock of a host lost while holding it stays until the shared file "
                  "system gives it up)");
}

}  // namespace storage_driver
