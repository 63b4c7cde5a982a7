// Helpers shared by the template logic's sources; not for other modules.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "registry/registry_logic/records.h"
#include "registry/registry_logic/templates.h"

namespace registry_logic {

// The list row of a visible template (name of the latest complete version's
// configuration, size) without assembling every version.
std::optional<VMListItem> summarizeVm(const std::string& vm_id);

}  // namespace registry_logic
