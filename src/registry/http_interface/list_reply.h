// Replies that carry the whole template list, rendered once per generation of
// the list cache's rows and sent again while the rows stay the same (a list
// of thousands of templates costs far more to render than to send).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "registry/registry_logic/records.h"

namespace http_interface {

// The last rendering of one kind of list reply; one per kind, living as
// long as the handler that uses it.
struct RenderedList {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::string> body;
};

using ListToJson = boost::json::value (*)(const std::vector<registry_logic::VMListItem>&);

// 200 with the envelope {"status":"OK","body":to_json(rows),"message":""}
// of the cache's current rows.
void WriteListReply(platform::http::ResponseWriter& w, RenderedList& cache, ListToJson to_json);

}  // namespace http_interface
