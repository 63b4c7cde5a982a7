#include "registry/registry_logic/list_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "registry/registry_logic/internal.h"
#include "registry/size_cacher/size_cacher.h"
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
  std::unique_lock guard(round_mu_);
  round_cv_.wait(guard, [&] { return !running_; });
  reset();
}

void ListCache::reset() {
  rows_.clear();
  ids_.clear();
  ids_mtime_ns_ = -1;
  last_ = {};
  changes_.reset();  // ends every watch
  store_watch_ = -1;
  ids_changed_ = true;
  watched_.clear();
}

void ListCache::takeChanges() {
  if (!changes_) return;
  platform::watcher::ChangeQueue::Drained drained = changes_->Drain();
  if (drained.overflow) {
    ids_changed_ = true;
    for (auto& [id, row] : rows_) row.changed = true;
  }
  for (const auto& change : drained.changes) {
    if (change.watch == store_watch_) {
      if (change.self || change.gone) {
        // The template directory itself was replaced: start over.
        reset();
        return;
      }
      ids_changed_ = true;
      if (auto row = rows_.find(change.name); row != rows_.end()) row->second.changed = true;
      continue;
    }
    auto watched = watched_.find(change.watch);
    if (watched == watched_.end()) continue;
    if (auto row = rows_.find(watched->second);
        row != rows_.end() && row->second.watch == change.watch) {
      row->second.changed = true;
      if (change.gone) row->second.watch = -1;
    }
    if (change.gone) watched_.erase(watched);
  }
}

ListSnapshot ListCache::Snapshot() {
  std::unique_lock guard(round_mu_);
  // Any round numbered from here on starts after this request arrived.
  const std::uint64_t wanted = started_ + 1;
  while (finished_ < wanted) {
    if (running_) {
      round_cv_.wait(guard);
      continue;
    }
    running_ = true;
    const std::uint64_t round = ++started_;
    guard.unlock();
    ListSnapshot result;
    try {
      result = validate();
    } catch (...) {
      guard.lock();
      running_ = false;
      round_cv_.notify_all();
      throw;
    }
    guard.lock();
    running_ = false;
    finished_ = round;
    result_ = result;
    round_cv_.notify_all();
    return result;
  }
  return result_;
}

ListSnapshot ListCache::validate() {
  const std::string store = sd::GetBasePath() + "/" + sd::vmDirPath.Get();
  const std::int64_t now = NowNs();
  if (store != store_) {
    reset();
    store_ = store;
  }
  if (!changes_) {
    std::error_code error;
    auto changes = std::make_unique<platform::watcher::ChangeQueue>(error);
    if (!error) changes_ = std::move(changes);
  }
  if (changes_ && store_watch_ < 0) {
    std::error_code error;  // no template directory yet: times until it exists
    store_watch_ = changes_->Add(store, error);
    ids_changed_ = true;
  }
  takeChanges();
  // A size the process had computed was dropped (a push or deletion of the
  // template, after its directory changed): a row read in between may show
  // the old one.
  for (const auto& id : size_cacher::SizeCacher::GetInstance().TakeChanged()) {
    if (auto row = rows_.find(id); row != rows_.end()) row->second.changed = true;
  }
  const bool store_watched = changes_ && store_watch_ >= 0;

  // The ids: reused while no change of the template directory was reported
  // (or, unwatched, while its time is unchanged).
  const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::int64_t ids_mtime = store_watched ? -1 : DirMtimeNs(store_fd, ".");
  const bool ids_trusted = store_watched || Trusted(ids_mtime, now);
  const bool ids_cached =
      store_watched ? !ids_changed_ : ids_mtime == ids_mtime_ns_ && Trusted(ids_mtime, now);
  std::vector<std::string> read_ids;
  if (!ids_cached) {
    ids_changed_ = false;  // a change from here on is reported again
    read_ids = sd::ListVmsDir();
  }
  const std::vector<std::string>& ids = ids_cached ? ids_ : read_ids;

  // Each template: a watched row is reused while no change was reported, any
  // other row while its directory's time matches.
  std::vector<std::int64_t> mtimes(ids.size(), -1);
  std::vector<const Row*> hits(ids.size(), nullptr);
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto found = rows_.find(ids[i]);
    const Row* row = found == rows_.end() ? nullptr : &found->second;
    if (row && row->watch >= 0 && !row->changed) {
      hits[i] = row;
      continue;
    }
    mtimes[i] = DirMtimeNs(store_fd, ids[i].c_str());
    if (row && row->watch < 0 && !row->changed && row->dir_mtime_ns == mtimes[i] &&
        Trusted(mtimes[i], now)) {
      hits[i] = row;
    } else {
      misses.push_back(i);
    }
  }
  if (store_fd >= 0) ::close(store_fd);
  // Nothing changed since the previous round, which was all trusted: its
  // rows are these rows.
  if (ids_cached && misses.empty() && last_.items && last_.generation != 0) return last_;

  // A row is read after its directory is watched (or its time taken), so a
  // change during the read is reported (or leaves a newer time) and the row
  // is read again next time.
  std::vector<std::optional<VMListItem>> read(ids.size());
  std::vector<int> watches(ids.size(), -1);
  bool all_trusted = ids_trusted;
  for (std::size_t i : misses) {
    if (store_watched) {
      std::error_code error;  // the watch limit: validated by the time instead
      watches[i] = changes_->Add(store + "/" + ids[i], error);
    }
    read[i] = summarizeVm(ids[i]);
    if (!Trusted(mtimes[i], now)) all_trusted = false;
  }

  auto items = std::make_shared<std::vector<VMListItem>>();
  items->reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<VMListItem>& item = hits[i] ? hits[i]->item : read[i];
    if (item) items->push_back(*item);
  }

  for (std::size_t i : misses) {
    const int watch = watches[i];
    if (watch >= 0) {
      // One directory, one watch: a row that held it (its directory renamed
      // to this id) no longer knows when it changes.
      auto holder = watched_.find(watch);
      if (holder != watched_.end() && holder->second != ids[i]) {
        auto other = rows_.find(holder->second);
        if (other != rows_.end() && other->second.watch == watch) {
          other->second.watch = -1;
          other->second.changed = true;
        }
      }
      watched_[watch] = ids[i];
    }
    // A directory changed within the racy window may still be filling
    // below (a version directory written in place rather than renamed into
    // view, which reports nothing here): read again until it has rested.
    if (Trusted(mtimes[i], now)) {
      rows_[ids[i]] = Row{mtimes[i], read[i], watch, false};
    } else {
      rows_.erase(ids[i]);
    }
  }
  if (!ids_cached && ids_trusted) {
    // Rows of templates that are gone, and their watches.
    std::map<std::string, Row> kept;
    for (const auto& id : read_ids) {
      if (auto node = rows_.extract(id)) kept.insert(std::move(node));
    }
    for (const auto& [id, row] : rows_) {
      auto watched = row.watch >= 0 ? watched_.find(row.watch) : watched_.end();
      if (changes_ && watched != watched_.end() && watched->second == id) {
        changes_->Remove(row.watch);
        watched_.erase(watched);
      }
    }
    rows_ = std::move(kept);
    ids_ = std::move(read_ids);  // `ids` is not used after this
    ids_mtime_ns_ = ids_mtime;
  }

  last_ = ListSnapshot{std::move(items), all_trusted ? ++generations_ : 0};
  return last_;
}

}  // namespace registry_logic
