/*
 * Takes one snapshot, reuses the text stored under its generation or renders its rows outside the
 * lock, then sends the text through a shared pointer that stays valid if another request replaces
 * the cache.
 */
#include "registry/http_interface/list_reply.h"

#include "platform/json/json.h"
#include "registry/http_common/http_common.h"
#include "registry/registry_logic/list_cache.h"

namespace http_interface {

void WriteListReply(platform::http::ResponseWriter& w, RenderedList& cache, ListToJson to_json) {
  registry_logic::ListSnapshot snapshot = registry_logic::ListCache::Instance().Snapshot();
  std::shared_ptr<const std::string> body;
  // Generation 0 is also an empty cache's starting value, so such a snapshot is rendered anew and
  // not stored.
  if (snapshot.generation != 0) {
    std::lock_guard guard(cache.mu);
    if (cache.generation == snapshot.generation) body = cache.body;
  }
  if (!body) {
    boost::json::value rows = to_json(*snapshot.items);
    std::string text;
    try {
      // Not moved here, since the catch still needs rows.
      text = platform::json::WriteLine(
          http_common::ToJson(http_common::StandardResponse{"OK", rows, ""}));
    } catch (const platform::json::UnsupportedValueError&) {
      http_common::OutputJsonSuccess(w, std::move(rows));  // reports what cannot be written
      return;
    }
    body = std::make_shared<const std::string>(std::move(text));
    if (snapshot.generation != 0) {
      std::lock_guard guard(cache.mu);
      // Set under one lock so readers see a matching pair.
      cache.generation = snapshot.generation;
      cache.body = body;
    }
  }
  w.WriteHeader(200);
  w.Write(*body);
}

}  // namespace http_interface
