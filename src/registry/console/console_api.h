// The two summaries the console needs that no registry route gives in one
// request. Both read only what the registry routes show (visible templates,
// their versions, tags and listed files) plus each latest version's commit
// time, and add nothing to the public routes.
#pragma once

#include <boost/json.hpp>
#include <vector>

#include "platform/http/http.h"
#include "registry/registry_logic/records.h"
#include "registry/registry_logic/space.h"

namespace console {

// [{"id","name","size","versions","latest_tag","pushed_ms"}, ...]: the
// list cache's rows; pushed_ms is Unix milliseconds, 0 when unknown.
boost::json::value TemplateRowsJson(const std::vector<registry_logic::VMListItem>& rows);
// {"templates":[{"id","own","shared"}, ...],"shared_bytes","shared_files"}
boost::json::value SpaceJson(const registry_logic::StoreSpace& space);

// GET /console/api/templates: the rows in the registry envelope, rendered
// once per generation of the list cache (as cheap as the template list).
void HandleTemplates(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /console/api/space: SpaceJson in the envelope. One walk at a time;
// requests that arrive while one runs share the next.
void HandleSpace(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace console
