// The permission-group controller: the one entry to the groups for the
// request check and the admin API. It keeps a cache of all groups in front
// of a group store and invalidates it on every write (reads then go to the
// store until the next refill). The cache is refilled
//  - when a read finds the store's change stamp (Backend::ChangeStamp) moved
//    since the last refill: a change completed through any process on any
//    host shows on the next read;
//  - every `refresh_period`, on the next read, for changes that bypass the
//    stamp (a group file edited by hand);
//  - when the store reports a change (Backend::Watch), a fast path that a
//    network file system serves only for its own client's changes.
//
// Group names are lower-cased by Get, Set and Delete (Set also trims them),
// and a name that is not one path component never reaches the store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/authorization/permissions/backend/backend.h"
#include "common/auth/authorization/permissions/errors.h"
#include "common/auth/authorization/permissions/groups_cache.h"

namespace permissions {

struct GroupControllerOptions {
  // Called by every refill after it read the groups from the store and
  // before it installs them (tests use it to interleave writes).
  std::function<void()> before_install;
  // Refill when the store reports a change.
  bool watch = true;
  // A read refills a cache older than this whatever the stamp says.
  std::chrono::milliseconds refresh_period{2000};
};

class GroupController {
 public:
  // Fills the cache from `backend` and starts listening for its changes.
  explicit GroupController(std::shared_ptr<backend::Backend> backend,
                           GroupControllerOptions options = {});
  // Stops listening; a refill in progress finishes first.
  ~GroupController();
  GroupController(const GroupController&) = delete;
  GroupController& operator=(const GroupController&) = delete;

  std::vector<types::Group> List();
  std::optional<types::Group> Get(const std::string& name);
  // Trims and lower-cases `group.Name` (in the caller's record), then saves
  // the group as a new version.
  std::optional<Error> Set(types::Group& group);
  std::optional<Error> Delete(const std::string& name);
  // A watch of the store of its own (see Backend::Watch).
  std::unique_ptr<backend::WatchHandle> Watch(
      std::function<void(const backend::DBEvent&)> on_change);

 private:
  // Reads the stamp and refills.
  void setCache();
  // Refills when the stamp moved or the refresh period passed.
  void refreshIfStale();
  bool fresh(const std::optional<std::string>& stamp);
  // The caller holds refill_mu_; `stamp` was read before the groups.
  void refill(const std::optional<std::string>& stamp);

  std::shared_ptr<backend::Backend> backend_;
  GroupControllerOptions options_;
  GroupsCache cache_;
  std::mutex refill_mu_;  // one refill at a time
  std::mutex state_mu_;   // guards the two below
  std::optional<std::string> filled_stamp_;
  std::chrono::steady_clock::time_point next_refresh_{};
  std::unique_ptr<backend::WatchHandle> watch_;  // last: stopped before the rest goes
};

std::unique_ptr<GroupController> NewGroupController(std::shared_ptr<backend::Backend> backend,
                                                    GroupControllerOptions options = {});

}  // namespace permissions
