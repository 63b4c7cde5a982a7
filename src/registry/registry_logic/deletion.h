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
// template directory cannot be removed.
MaybeError DeleteVmAndFiles(const std::string& vm_id);
// Removes the version chosen by tag (empty: none), else number (negative:
// none), else the latest, and every later version. Fails with kVmNotFound,
// kVMVersionDoesNotExist or kNoVmVersions.
MaybeError DeleteVersion(const std::string& vm_id, const std::string& tag_name,
                         std::int64_t version_num);

// (images, state files) listed by the complete versions of every template
// but `vm_id_ignore`, and by every temporary version directory of every
// template (an upload may have recorded a name it did not receive).
std::pair<std::set<std::string>, std::set<std::string>> getReferencedFiles(
    const std::string& vm_id_ignore);
void deleteFiles(const std::set<std::string>& vm_files, const std::set<std::string>& ref_files,
                 const std::function<storage_driver::MaybeError(const std::string&)>& delete_func);

}  // namespace registry_logic
