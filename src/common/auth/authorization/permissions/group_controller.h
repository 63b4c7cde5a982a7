// The permission-group controller: the one entry to the groups for the
// request check and the admin API. It keeps a cache of all groups in front
// of a group store, refills it whenever the store reports a change, and
// invalidates it on every write (reads then go to the store until the next
// refill).
//
// Group names are lower-cased by Get, Set and Delete (Set also trims them),
// and a name that is not one path component never reaches the store.
#pragma once

#include <functional>
#include <memory>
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
  void setCache();

  std::shared_ptr<backend::Backend> backend_;
  GroupControllerOptions options_;
  GroupsCache cache_;
  std::unique_ptr<backend::WatchHandle> watch_;  // last: stopped before the rest goes
};

std::unique_ptr<GroupController> NewGroupController(std::shared_ptr<backend::Backend> backend,
                                                    GroupControllerOptions options = {});

}  // namespace permissions
