// Where the store's bytes go, template by template. A shared file listed by
// one template only is that template's own; one listed by several is
// counted once, apart, as shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace registry_logic {

struct TemplateSpace {
  std::string Id;
  std::int64_t OwnBytes = 0;     // files no other template lists
  std::int64_t SharedBytes = 0;  // files other templates list too
};

struct StoreSpace {
  // Visible templates, largest (own + shared) first, then by id.
  std::vector<TemplateSpace> Templates;
  // The files listed by several templates, each counted once.
  std::int64_t SharedBytes = 0;
  std::int64_t SharedFiles = 0;
};

// Reads the dependency lists of every version directory of every visible
// template (uploads in progress included, as the template sizes do) and
// examines each listed file once: about the cost of assembling every
// template. Never fails: an unreadable list or file counts nothing.
StoreSpace SpaceByTemplate();

}  // namespace registry_logic
