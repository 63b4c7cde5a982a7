// Helpers shared by the template logic's sources; not for other modules.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "registry/registry_logic/records.h"

namespace registry_logic {

// Whether the temporary version directory `upload_dir` belongs to a live
// upload (heartbeat, or the directory's own time without one, within 2 x period).
bool UploadDirIsAlive(const std::string& vm_id, const std::string& upload_dir,
                      std::chrono::nanoseconds period);

// The list row of a visible template (name of the latest complete version's
// configuration, size) without assembling every version.
std::optional<VMListItem> summarizeVm(const std::string& vm_id);

}  // namespace registry_logic
