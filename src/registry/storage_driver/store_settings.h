// The four store settings and the fixed names inside the store.
#pragma once

#include <string>

#include "common/utils/flag/flag.h"

namespace storage_driver {

// Store settings (options base-path, vm-dir-path, image-dir-path,
// state-file-dir-path). Read at every call; set once before the store is used.
extern flag::Setting<std::string> basePath;
extern flag::Setting<std::string> vmDirPath;
extern flag::Setting<std::string> imagesDirPath;
extern flag::Setting<std::string> stateFileDirPath;

inline constexpr char kDefaultBasePath[] = ".";
inline constexpr char kDefaultVmDirPath[] = "vm_dir";
inline constexpr char kDefaultImagesDirPath[] = "images_dir";
inline constexpr char kDefaultStateFileDirPath[] = "state_file_dir";

// Fixed names inside the store.
inline constexpr char kTagFile[] = "tag";
inline constexpr char kImagesList[] = "images";
inline constexpr char kStateFilesList[] = "state_files";
inline constexpr char kSizeFile[] = "size";
inline constexpr char kTmpSizePrefix[] = "tmpsize_";
inline constexpr char kProgressFile[] = ".progress";
inline constexpr char kUploadSuffix[] = ".upload";
inline constexpr char kStagingDir[] = ".registry_temp";

}  // namespace storage_driver
