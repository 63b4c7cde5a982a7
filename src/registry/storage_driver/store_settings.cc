/*
 * Defines the store's settings with their defaults; the default base path is the process's working
 * directory.
 */
#include "registry/storage_driver/store_settings.h"

namespace storage_driver {

flag::Setting<std::string> basePath{kDefaultBasePath};
flag::Setting<std::string> vmDirPath{kDefaultVmDirPath};
flag::Setting<std::string> imagesDirPath{kDefaultImagesDirPath};
flag::Setting<std::string> stateFileDirPath{kDefaultStateFileDirPath};

}  // namespace storage_driver
