// Registration of the store settings into an option set.
#pragma once

#include "common/utils/flag/flag.h"

namespace storage_driver {

// Adds base-path, vm-dir-path, image-dir-path, state-file-dir-path and
// store-lock-wait.
void RegisterOptions(flag::FlagSet& set);

}  // namespace storage_driver
