// The template store on disk: its layout, the four store settings and the
// primitives through which every other module reads and changes it. This
// header gathers the store's parts; each has its contract in its own header.
//
// Layout under basePath: vmDirPath/<id>/<N>/ (complete versions),
// vmDirPath/<id>/<N>.upload/ (a version being uploaded, with ".progress"),
// imagesDirPath/<image>, stateFileDirPath/<state>, ".registry_temp/" (staging
// for removals) and ".registry_lock" (the store lock, see store_lock.h).
#pragma once

#include "registry/storage_driver/digests.h"
#include "registry/storage_driver/disk_info.h"
#include "registry/storage_driver/random_names.h"
#include "registry/storage_driver/sizes.h"
#include "registry/storage_driver/store_dirs.h"
#include "registry/storage_driver/store_error.h"
#include "registry/storage_driver/store_file.h"
#include "registry/storage_driver/store_files.h"
#include "registry/storage_driver/store_listing.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_paths.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/version_files.h"
