#include "registry/registry_logic/list_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "registry/registry_logic/internal.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

namespace sd = storage_driver;

namespace {

// Modification times younger than this are not trusted: file systems stamp
// with a coarse clock, so a later change within the same tick would not
// show. A second is far above any tick.
constexpr std::int64_t kRacyWindowNs = 1'000'000'000;

// The modification time in ns of `name` in the directory `dir_fd` (the
// directory itself for "."), or -1 when it cannot be examined. Relative to
// an open directory: one path step per template instead of the whole path.
std::int64_t DirMtimeNs(int dir_fd, const char* name) {
  struct stat st;
  if (dir_fd < 0 || ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t NowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool Trusted(std::int64_t mtime_ns, std::int64_t now_ns) {
  return mtime_ns >= 0 && now_ns - mtime_ns >= kRacyWindowNs;
}

}  // namespace

ListCache& ListCache::Instance() {
  static ListCache cache;
  return cache;
}

void ListCache::Clear() {
  std::unique_lock guard(lock_);
  rows_.clear();
  ids_.clear();
  ids_mtime_ns_ = -1;
}

std::vector<VMListItem> ListCache::List() {
  const std::string store = sd::GetBasePath() + "/" + sd::vmDirPath.Get();
  const std::int64_t now = NowNs();

  // The ids: reused while the template directory is unchanged.
  const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::int64_t ids_mtime = DirMtimeNs(store_fd, ".");
  std::vector<std::string> ids;
  bool ids_cached = false;
  {
    std::shared_lock guard(lock_);
    if (store_ == store && ids_mtime == ids_mtime_ns_ && Trusted(ids_mtime, now)) {
      ids = ids_;
      ids_cached = true;
    }
  }
  if (!ids_cached) ids = sd::ListVmsDir();

  // Each template: its directory's time, then the row when that time matches.
  std::vector<std::int64_t> mtimes(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) mtimes[i] = DirMtimeNs(store_fd, ids[i].c_str());
  if (store_fd >= 0) ::close(store_fd);
  std::vector<std::optional<VMListItem>> items(ids.size());
  std::vector<std::size_t> misses;
  {
    std::shared_lock guard(lock_);
    const bool same_store = store_ == store;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto found = same_store ? rows_.find(ids[i]) : rows_.end();
      if (found != rows_.end() && found->second.dir_mtime_ns == mtimes[i] &&
          Trusted(mtimes[i], now)) {
        items[i] = found->second.item;
      } else {
        misses.push_back(i);
      }
    }
  }
  for (std::size_t i : misses) items[i] = summarizeVm(ids[i]);

  if (!misses.empty() || !ids_cached) {
    std::unique_lock guard(lock_);
    if (store_ != store) {
      rows_.clear();
      store_ = store;
      ids_mtime_ns_ = -1;
    }
    if (!ids_cached && Trusted(ids_mtime, now)) {
      ids_ = ids;
      ids_mtime_ns_ = ids_mtime;
      // Rows of templates that are gone.
      std::map<std::string, Row> kept;
      for (const auto& id : ids) {
        if (auto node = rows_.extract(id)) kept.insert(std::move(node));
      }
      rows_ = std::move(kept);
    }
    for (std::size_t i : misses) {
      // The time is taken before the read, so a change during the read
      // leaves a newer time and the row is read again next time.
      if (Trusted(mtimes[i], now)) rows_[ids[i]] = Row{mtimes[i], items[i]};
    }
  }

  std::vector<VMListItem> list;
  list.reserve(ids.size());
  for (auto& item : items) {
    if (item) list.push_back(std::move(*item));
  }
  return list;
}

}  // namespace registry_logic
