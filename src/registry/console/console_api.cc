/*
 * Answers the console's two summary requests as JSON. The template list is rendered through a
 * cache that lives as long as the process; the space figures come from a walk of the store, which
 * SpaceRounds runs one at a time and shares between waiting requests.
 */
#include "registry/console/console_api.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "registry/http_common/http_common.h"
#include "registry/http_interface/list_reply.h"

namespace console {

namespace {

// Rounds of the space walk: a request is answered by the first round that
// starts after it arrived, so it reflects every change completed before it
// and concurrent requests share one walk.
class SpaceRounds {
 public:
  registry_logic::StoreSpace Take() {
    std::unique_lock lock(mu_);
    // With round 3 running, started_ is 3 and a new request wants 4, since round 3 may already
    // have passed what changed before the request came. When round 3 ends, one waiter starts round
    // 4 and the others wait for it.
    const std::uint64_t wanted = started_ + 1;
    while (finished_ < wanted) {
      if (running_) {
        cv_.wait(lock);
        continue;
      }
      running_ = true;
      // A round that throws has used up its number. If 4 fails, the next is 5, which still serves
      // those who wanted 4, as the loop tests finished_ < wanted.
      const std::uint64_t round = ++started_;
      lock.unlock();
      std::shared_ptr<const registry_logic::StoreSpace> space;
      try {
        space =
            std::make_shared<const registry_logic::StoreSpace>(registry_logic::SpaceByTemplate());
      } catch (...) {
        // Out of memory: no request waits for good; the next one tries again.
        lock.lock();
        running_ = false;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      running_ = false;
      finished_ = round;
      result_ = std::move(space);
      cv_.notify_all();
    }
    // The copy is made under the lock, because a later round replaces result_.
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::shared_ptr<const registry_logic::StoreSpace> result_;
};

}  // namespace

boost::json::value TemplateRowsJson(const std::vector<registry_logic::VMListItem>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    boost::json::object one;
    one["id"] = row.Id;
    one["name"] = row.Name;
    one["size"] = row.Size;
    one["versions"] = row.Versions;
    one["latest_tag"] = row.LatestTag;
    one["pushed_ms"] = row.LatestPushedNs / 1'000'000;
    out.push_back(std::move(one));
  }
  return out;
}

boost::json::value SpaceJson(const registry_logic::StoreSpace& space) {
  boost::json::array templates;
  templates.reserve(space.Templates.size());
  for (const auto& t : space.Templates) {
    templates.push_back(
        boost::json::object{{"id", t.Id}, {"own", t.OwnBytes}, {"shared", t.SharedBytes}});
  }
  boost::json::object out;
  out["templates"] = std::move(templates);
  out["shared_bytes"] = space.SharedBytes;
  out["shared_files"] = space.SharedFiles;
  return out;
}

void HandleTemplates(platform::http::ResponseWriter& w, platform::http::Request&) {
  static http_interface::RenderedList cache;
  http_interface::WriteListReply(w, cache, TemplateRowsJson);
}

void HandleSpace(platform::http::ResponseWriter& w, platform::http::Request&) {
  static SpaceRounds rounds;
  http_common::OutputJsonSuccess(w, SpaceJson(rounds.Take()));
}

}  // namespace console
