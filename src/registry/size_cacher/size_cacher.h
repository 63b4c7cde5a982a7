// The process-wide cache of computed template and version sizes. Only sizes
// that had to be computed (no size file) are held; one lock guards it all and
// nothing touches the disk while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace size_cacher {

struct VmSize {
  std::map<std::string, std::int64_t> VersionSizes;
  // 0 means the template's own size is not cached.
  std::int64_t Size = 0;
};

class SizeCacher {
 public:
  static SizeCacher& GetInstance();

  // (size, found); found only when the entry exists and its Size is not 0.
  std::pair<std::int64_t, bool> GetVmSize(const std::string& id);
  // (size, found); a cached 0 is found.
  std::pair<std::int64_t, bool> GetVersionSize(const std::string& id, const std::string& version);
  void SetVmSize(const std::string& id, std::int64_t size);
  void SetVersionSize(const std::string& id, const std::string& version, std::int64_t size);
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
};

}  // namespace size_cacher
