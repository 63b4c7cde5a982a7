/*
 * Keeps all groups as one immutable map behind a shared pointer, null while invalid. Readers copy
 * the pointer under the mutex and search without it. A refill must take the generation before it
 * reads the groups, so that an invalidation in between gets its result refused.
 */
#include "common/auth/authorization/permissions/groups_cache.h"

#include <glog/logging.h>

namespace permissions {

std::shared_ptr<const GroupsCache::Map> GroupsCache::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_;
}

std::optional<types::Group> GroupsCache::Get(const std::string& name) const {
  auto groups = Current();
  if (!groups) return std::nullopt;
  auto found = groups->find(name);
  // Invalid cache and unknown name look alike to the caller.
  if (found == groups->end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<types::Group>> GroupsCache::List() const {
  auto groups = Current();
  if (!groups) return std::nullopt;
  std::vector<types::Group> list;
  list.reserve(groups->size());
  for (const auto& [name, group] : *groups) list.push_back(group);
  return list;
}

bool GroupsCache::Valid() const { return Current() != nullptr; }

std::uint64_t GroupsCache::Generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

bool GroupsCache::SetGroupsIfCurrent(std::uint64_t generation,
                                     const std::vector<types::Group>& groups) {
  auto map = std::make_shared<Map>();
  for (const auto& group : groups) (*map)[group.Name] = group;
  VLOG(2) << "len set: " << map->size();
  std::lock_guard<std::mutex> lock(mutex_);
  // Groups read at generation 4 are dropped if a write has since made it 5.
  if (generation != generation_) return false;
  groups_ = std::move(map);
  return true;
}

void GroupsCache::Invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts even when the map is already null, to refuse a refill in progress.
  ++generation_;
  groups_.reset();
}

}  // namespace permissions
