// The process-wide cache of computed template and version sizes. Only sizes
// that had to be computed (no size file) are held; one lock guards it all and
// nothing touches the disk while holding it.
//
// The store changes through other processes and hosts too, so the cache
// follows the store's change stamp (storage_driver/store_changes.h): each
// request observes a reading first, which drops the entries of every
// template the stamp names (all of them when it cannot tell). A size is
// stored only when nothing was observed or dropped since its computation
// began (see Mark), so no value computed from a state that a later commit,
// deletion or revert changed is ever kept.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "registry/storage_driver/store_changes.h"

namespace size_cacher {

struct VmSize {
  std::map<std::string, std::int64_t> VersionSizes;
  // 0 means the template's own size is not cached.
  std::int64_t Size = 0;
};

class SizeCacher {
 public:
  // Taken before a size is computed and passed to Set*: the set is refused
  // when the cache dropped anything since.
  using Mark = std::uint64_t;

  static SizeCacher& GetInstance();

  // Drops the entries that the changes since the previous reading make
  // stale. Readings may come in any order from several threads.
  void Observe(const storage_driver::Result<storage_driver::StoreStamp>& reading);
  // Reads the store's stamp and observes it: once per request, before any
  // size is looked up.
  void Refresh();
  Mark CurrentMark();

  // (size, found); found only when the entry exists and its Size is not 0.
  std::pair<std::int64_t, bool> GetVmSize(const std::string& id);
  // (size, found); a cached 0 is found.
  std::pair<std::int64_t, bool> GetVersionSize(const std::string& id, const std::string& version);
  // Without a mark the size is stored unconditionally.
  void SetVmSize(const std::string& id, std::int64_t size,
                 std::optional<Mark> since = std::nullopt);
  void SetVersionSize(const std::string& id, const std::string& version, std::int64_t size,
                      std::optional<Mark> since = std::nullopt);
  // Marks the template's own size absent; version sizes stay.
  void ClearCache(const std::string& id);
  // Empty version: drops the whole entry; otherwise that version's size.
  void DeleteFromCache(const std::string& id, const std::string& version);
  // The ids whose entries were cleared or deleted since the last call, for
  // the one cache built on these sizes (the template lists).
  std::set<std::string> TakeChanged();

 private:
  std::mutex lock;
  std::map<std::string, VmSize> Vms;
  std::set<std::string> changed_;
  storage_driver::ChangeFollower follower_;
  Mark drops_ = 0;  // advanced by every drop
};

}  // namespace size_cacher
