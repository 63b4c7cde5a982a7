/*
 * Keeps computed template and version sizes in memory for the whole process, with one lock over
 * all state. Observe drops what a store reading shows as changed, and local changes drop entries
 * through ClearCache and DeleteFromCache. A caller takes CurrentMark before computing a size and
 * passes it to the setter, which discards the result if anything was dropped meanwhile.
 */
#include "registry/size_cacher/size_cacher.h"

#include <utility>

namespace size_cacher {

SizeCacher& SizeCacher::GetInstance() {
  static SizeCacher instance;  // thread-safe initialisation
  return instance;
}

void SizeCacher::Observe(const storage_driver::Result<storage_driver::StoreStamp>& reading) {
  std::lock_guard guard(lock);
  storage_driver::StoreChangeSet changes = follower_.Follow(reading);
  if (!changes.Any()) return;
  ++drops_;
  if (changes.everything) {
    Vms.clear();
    return;
  }
  for (const auto& id : changes.ids) Vms.erase(id);
}

void SizeCacher::Refresh() { Observe(storage_driver::ReadStoreStamp()); }

SizeCacher::Mark SizeCacher::CurrentMark() {
  std::lock_guard guard(lock);
  return drops_;
}

std::pair<std::int64_t, bool> SizeCacher::GetVmSize(const std::string& id) {
  std::lock_guard guard(lock);
  auto it = Vms.find(id);
  // Zero stands for "not known", as ClearCache leaves it, so a stored total of 0 reads as a miss.
  if (it == Vms.end() || it->second.Size == 0) return {0, false};
  return {it->second.Size, true};
}

std::pair<std::int64_t, bool> SizeCacher::GetVersionSize(const std::string& id,
                                                         const std::string& version) {
  std::lock_guard guard(lock);
  auto it = Vms.find(id);
  if (it == Vms.end()) return {0, false};
  auto v = it->second.VersionSizes.find(version);
  if (v == it->second.VersionSizes.end()) return {0, false};
  return {v->second, true};
}

void SizeCacher::SetVmSize(const std::string& id, std::int64_t size, std::optional<Mark> since) {
  std::lock_guard guard(lock);
  // With mark 4 taken and one drop since, drops_ is 5 and the size is discarded, even if the drop
  // concerned another id. Without a mark it is stored unconditionally.
  if (since && *since != drops_) return;
  Vms[id].Size = size;
}

void SizeCacher::SetVersionSize(const std::string& id, const std::string& version,
                                std::int64_t size, std::optional<Mark> since) {
  std::lock_guard guard(lock);
  if (since && *since != drops_) return;
  Vms[id].VersionSizes[version] = size;
}

void SizeCacher::ClearCache(const std::string& id) {
  std::lock_guard guard(lock);
  // Recorded even when nothing is cached for the id, for TakeChanged to hand over.
  changed_.insert(id);
  ++drops_;
  auto it = Vms.find(id);
  if (it != Vms.end()) it->second.Size = 0;
}

void SizeCacher::DeleteFromCache(const std::string& id, const std::string& version) {
  std::lock_guard guard(lock);
  changed_.insert(id);
  ++drops_;
  auto it = Vms.find(id);
  if (it == Vms.end()) return;
  if (version.empty()) {
    Vms.erase(it);
  } else {
    it->second.VersionSizes.erase(version);
  }
}

std::set<std::string> SizeCacher::TakeChanged() {
  std::lock_guard guard(lock);
  // Emptied under the lock, so no id is lost or handed out twice.
  return std::exchange(changed_, {});
}

}  // namespace size_cacher
