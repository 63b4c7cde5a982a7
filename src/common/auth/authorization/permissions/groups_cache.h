// The in-memory copy of all permission groups in front of a group store.
//
// The cache is either valid (a map of groups by name) or invalid. Readers
// take the current map once per call; a refill builds a complete new map and
// puts it in place. Every invalidation advances a generation, and a refill
// installs its map only if no invalidation happened since it started
// reading, so a refill racing a write can never bring back what the write
// removed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/authorization/permissions/types/types.h"

namespace permissions {

class GroupsCache {
 public:
  // Nothing when invalid or absent.
  std::optional<types::Group> Get(const std::string& name) const;
  // Nothing when invalid; else every group, in name order.
  std::optional<std::vector<types::Group>> List() const;
  bool Valid() const;

  // The generation to pass to SetGroupsIfCurrent; take it before reading
  // the groups from the store.
  std::uint64_t Generation() const;
  // Installs `groups` (keyed by each group's Name) unless the cache was
  // invalidated after `generation` was taken. True when installed.
  bool SetGroupsIfCurrent(std::uint64_t generation, const std::vector<types::Group>& groups);
  // Makes the cache invalid and advances the generation.
  void Invalidate();

 private:
  using Map = std::map<std::string, types::Group>;
  std::shared_ptr<const Map> Current() const;

  mutable std::mutex mutex_;  // guards groups_ and generation_, held only to swap or copy
  std::shared_ptr<const Map> groups_;
  std::uint64_t generation_ = 0;
};

}  // namespace permissions
