#include "registry/registry_logic/list_cache.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "registry/registry_logic/internal.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

namespace sd = storage_driver;

namespace {

// Reads the rows of ids[k] for every k in `misses` into read[k]. On a network
// file system each file of a row is a round trip to a server, so a round with
// many rows to read (the first list after a start: 28 s for 1,000 templates
// on a GlusterFS mount, one row after another) reads them on several threads.
void ReadRows(const std::vector<std::string>& ids, const std::vector<std::size_t>& misses,
              std::vector<std::optional<VMListItem>>& read) {
  constexpr std::size_t kRowsPerThread = 64;
  constexpr std::size_t kMaxThreads = 8;
  const std::size_t wanted = std::min(kMaxThreads, misses.size() / kRowsPerThread);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < misses.size();) {
      read[misses[k]] = summarizeVm(ids[misses[k]]);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: this one reads the rest
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
}

// Modification times younger than this are not trusted: file systems stamp
// with a coarse clock, so a later change within the same tick would not
// show. A second is far above any tick.
constexpr std::int64_t kRacyWindowNs = 1'000'000'000;

// The modification time in ns of `name` in the directory `dir_fd`, or -1
// when it cannot be examined. Relative to an open directory: one path step
// per template instead of the whole path.
std::int64_t DirMtimeNs(int dir_fd, const char* name) {
  struct stat st;
  if (dir_fd < 0 || ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether the template directory lists `id` (as ListVmsDir would).
bool Listed(int dir_fd, const std::string& id) {
  if (!sd::IsSingleComponent(id) || id[0] == '.' || id == sd::kSizeFile ||
      id.rfind(sd::kTmpSizePrefix, 0) == 0) {
    return false;
  }
  struct stat st;
  return dir_fd >= 0 && ::fstatat(dir_fd, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

std::int64_t NowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Only a hint: a clock that differs from the file server's makes rows rest
// sooner or later, while the stamp alone keeps them right.
bool Rested(std::int64_t mtime_ns, std::int64_t now_ns) {
  return mtime_ns >= 0 && now_ns - mtime_ns >= kRacyWindowNs;
}

}  // namespace

ListCache& ListCache::Instance() {
  static ListCache cache{ListCacheSettings{}};
  return cache;
}

ListCache::~ListCache() {
  {
    std::lock_guard guard(backstop_mu_);
    stopping_ = true;
  }
  stop_sweep_ = true;
  backstop_cv_.notify_all();
  if (backstop_.joinable()) backstop_.join();
}

void ListCache::startBackstop() {
  std::lock_guard guard(backstop_mu_);
  if (backstop_.joinable() || stopping_) return;
  backstop_ = std::thread([this] { backstopLoop(); });
}

void ListCache::backstopLoop() {
  std::unique_lock guard(backstop_mu_);
  while (!backstop_cv_.wait_for(guard, settings_.backstop, [&] { return stopping_; })) {
    // An idle server does not walk the store.
    if (!std::exchange(wanted_, false)) continue;
    guard.unlock();
    auto found = sweep(sd::GetBasePath() + "/" + sd::vmDirPath.Get());
    guard.lock();
    swept_ = std::move(found);
  }
}

std::shared_ptr<const ListCache::Sweep> ListCache::sweep(const std::string& store) {
  auto found = std::make_shared<Sweep>();
  found->store = store;
  found->ids = sd::ListVmsDir();
  found->mtimes.reserve(found->ids.size());
  const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& id : found->ids) {
    if (stop_sweep_) break;  // the process ends: the result is not used
    found->mtimes.push_back(DirMtimeNs(store_fd, id.c_str()));
  }
  found->mtimes.resize(found->ids.size(), -1);
  if (store_fd >= 0) ::close(store_fd);
  return found;
}

bool ListCache::applySweep(const Sweep& found, int store_fd) {
  // Templates the sweep saw come or go: confirmed now, since the stamp may
  // have told this cache of a later change already.
  std::vector<std::string> differing;
  std::set_symmetric_difference(found.ids.begin(), found.ids.end(), ids_.begin(), ids_.end(),
                                std::back_inserter(differing));
  const bool moved =
      updateIds(false, std::set<std::string>(differing.begin(), differing.end()), store_fd);
  for (std::size_t i = 0; i < found.ids.size(); ++i) {
    auto row = rows_.find(found.ids[i]);
    if (row != rows_.end() && row->second.dir_mtime_ns != found.mtimes[i]) {
      row->second.changed = true;  // read again: a needless read is harmless
    }
  }
  return moved;
}

void ListCache::Clear() {
  std::unique_lock guard(round_mu_);
  round_cv_.wait(guard, [&] { return !running_; });
  reset();
}

void ListCache::reset() {
  rows_.clear();
  ids_.clear();
  ids_valid_ = false;
  last_ = {};
  stamp_ = {};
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

void ListCache::watchStore(const std::string& store) {
  if (!settings_.watch) return;
  if (!changes_) {
    std::error_code error;
    auto changes = std::make_unique<platform::watcher::ChangeQueue>(error);
    if (!error) changes_ = std::move(changes);
  }
  if (changes_ && store_watch_ < 0) {
    std::error_code error;  // no template directory yet: tried again next round
    store_watch_ = changes_->Add(store, error);
    ids_changed_ = true;
  }
}

bool ListCache::updateIds(bool relist, const std::set<std::string>& named, int store_fd) {
  if (relist) {
    ids_changed_ = false;  // a notification from here on is taken again
    std::vector<std::string> listed = sd::ListVmsDir();
    const bool changed = !ids_valid_ || listed != ids_;
    ids_ = std::move(listed);
    ids_valid_ = true;
    return changed;
  }
  bool changed = false;
  for (const auto& id : named) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    const bool present = at != ids_.end() && *at == id;
    const bool listed = Listed(store_fd, id);
    if (listed && !present) {
      ids_.insert(at, id);
      changed = true;
    } else if (!listed && present) {
      ids_.erase(at);
      changed = true;
    }
  }
  return changed;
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
  if (store != store_) {
    reset();
    store_ = store;
  }
  watchStore(store);
  takeChanges();

  // What the stamp says changed; the sizes follow the same reading, so a
  // row read again below computes no size from before the change.
  auto reading = sd::ReadStoreStamp();
  if (!reading.ok()) {
    LOG_EVERY_N(WARNING, 100) << "store changes: " << reading.error->text;
  }
  size_cacher::SizeCacher::GetInstance().Observe(reading);
  sd::StoreChangeSet stamped = stamp_.Follow(reading);
  const bool everything = stamped.everything;
  for (const auto& id : stamped.ids) {
    if (auto row = rows_.find(id); row != rows_.end()) row->second.changed = true;
  }
  // A size this process had computed was dropped (a push or deletion of the
  // template here): a row read in between may show the old one.
  for (const auto& id : size_cacher::SizeCacher::GetInstance().TakeChanged()) {
    if (auto row = rows_.find(id); row != rows_.end()) row->second.changed = true;
  }

  std::shared_ptr<const Sweep> found;
  {
    std::lock_guard guard(backstop_mu_);
    found = std::move(swept_);
    swept_.reset();
    wanted_ = true;
  }
  startBackstop();

  const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool store_watched = changes_ && store_watch_ >= 0;
  bool ids_moved = updateIds(everything || !ids_valid_ || (store_watched && ids_changed_),
                             stamped.ids, store_fd);
  if (found && found->store == store && !everything) {
    if (applySweep(*found, store_fd)) ids_moved = true;
  }

  // Each template: reused unless something said it changed, it had not
  // rested when read, or (checking everything) its directory's time moved.
  const std::int64_t now = NowNs();
  std::vector<std::int64_t> mtimes(ids_.size(), -1);
  std::vector<const Row*> hits(ids_.size(), nullptr);
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    auto found = rows_.find(ids_[i]);
    const Row* row = found == rows_.end() ? nullptr : &found->second;
    if (row && !row->changed && row->rested && !everything) {
      hits[i] = row;
      continue;
    }
    mtimes[i] = DirMtimeNs(store_fd, ids_[i].c_str());
    if (row && !row->changed && row->rested && row->dir_mtime_ns == mtimes[i]) {
      hits[i] = row;
    } else {
      misses.push_back(i);
    }
  }
  if (store_fd >= 0) ::close(store_fd);
  // Nothing changed since the previous round, which was all rested: its
  // rows are these rows.
  if (!ids_moved && misses.empty() && last_.items && last_.generation != 0) return last_;

  // A row is read after its directory is watched and its time taken, so a
  // change during the read is reported (or leaves a newer time, or advances
  // the stamp) and the row is read again.
  std::vector<std::optional<VMListItem>> read(ids_.size());
  std::vector<int> watches(ids_.size(), -1);
  bool all_rested = true;
  for (std::size_t i : misses) {
    if (store_watched) {
      std::error_code error;  // the watch limit: the stamp and the backstop suffice
      watches[i] = changes_->Add(store + "/" + ids_[i], error);
    }
    if (!Rested(mtimes[i], now)) all_rested = false;
  }
  ReadRows(ids_, misses, read);

  auto items = std::make_shared<std::vector<VMListItem>>();
  items->reserve(ids_.size());
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const std::optional<VMListItem>& item = hits[i] ? hits[i]->item : read[i];
    if (item) items->push_back(*item);
  }

  for (std::size_t i : misses) {
    const int watch = watches[i];
    if (watch >= 0) {
      // One directory, one watch: a row that held it (its directory renamed
      // to this id) no longer knows when it changes.
      auto holder = watched_.find(watch);
      if (holder != watched_.end() && holder->second != ids_[i]) {
        auto other = rows_.find(holder->second);
        if (other != rows_.end() && other->second.watch == watch) {
          other->second.watch = -1;
          other->second.changed = true;
        }
      }
      watched_[watch] = ids_[i];
    }
    rows_[ids_[i]] = Row{mtimes[i], read[i], watch, false, Rested(mtimes[i], now)};
  }
  if (ids_moved) {
    // Rows of templates that are gone, and their watches.
    std::map<std::string, Row> kept;
    for (const auto& id : ids_) {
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
  }

  last_ = ListSnapshot{std::move(items), all_rested ? ++generations_ : 0};
  return last_;
}

}  // namespace registry_logic
