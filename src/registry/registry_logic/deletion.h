// Deletion of a template and revert of its latest versions, removing only the
// shared files that nothing else references.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "registry/registry_logic/errors.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

// Fails with kVmNotFound for an invisible template, or kStorage when the
// dependency lists cannot be read or the template directory cannot be
// removed; no shared file is removed then.
MaybeError DeleteVmAndFiles(const std::string& vm_id);
// Removes the version chosen by tag (empty: none), else number (negative:
// none), else the latest, and every later version. Fails with kVmNotFound,
// kVMVersionDoesNotExist, kNoVmVersions, kVersionUploadInProgress, or kStorage
// when a list cannot be read or a version directory cannot be removed (no
// shared file is removed then).
MaybeError DeleteVersion(const std::string& vm_id, const std::string& tag_name,
                         std::int64_t version_num);

// (images, state files).
using ReferencedFiles = std::pair<std::set<std::string>, std::set<std::string>>;
// The names listed by the complete versions of every template but
// `vm_id_ignore` (of which only versions numbered below `keep_below` count),
// and by every temporary version directory of every template (an upload may
// have recorded a name it did not receive). Fails when any directory or list
// cannot be read whole: a partial answer would let a listed file be removed.
storage_driver::Result<ReferencedFiles> getReferencedFiles(const std::string& vm_id_ignore,
                                                           std::int64_t keep_below);
void deleteFiles(const std::set<std::string>& vm_files, const std::set<std::string>& ref_files,
                 const std::function<storage_driver::MaybeError(const std::string&)>& delete_func);

}  // namespace registry_logic
