// Sizes of templates and versions, and the size files that keep them.
#pragma once

#include <cstdint>
#include <string>

#include "registry/storage_driver/store_error.h"

namespace storage_driver {

struct SizeResult {
  std::int64_t size = 0;
  bool calculated = false;
  MaybeError error;
};
// Reads the size file of the template (empty version) or version, computing
// the size when there is none.
SizeResult GetSize(const std::string& id, const std::string& version);
MaybeError WriteSizeToFile(const std::string& id, const std::string& version);
// Removes the size file (a missing one is no error), so the size is computed
// until the next WriteSizeToFile. Done before a change that the size file
// would not yet show, so a crash in between leaves no stale size behind.
MaybeError RemoveSizeFile(const std::string& id, const std::string& version);
Result<std::int64_t> calculateSize(const std::string& id, const std::string& version);
Result<std::int64_t> calculateVersionSize(const std::string& id, const std::string& version);
Result<std::int64_t> calculateVmSize(const std::string& id);
// Length of the shared file dir_setting/name; a missing file (or a name that
// is not one path component, which can only come from a damaged list)
// counts 0.
Result<std::int64_t> SharedFileLength(const std::string& dir_setting, const std::string& name);

}  // namespace storage_driver
