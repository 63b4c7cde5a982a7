// The rows of the template lists, kept between requests so a list of
// thousands of templates does not re-read every template on each request.
//
// What a row shows changes only through entries of the template's directory
// (versions created, renamed or removed; the size file replaced), and the set
// of templates only through entries of the template directory. Rows are
// validated three ways:
//  - The store's change stamp (storage_driver/store_changes.h), read once
//    per round: every commit, deletion, revert and gc, through any process
//    on any host, names its template there, so that row is read again (and
//    the template's presence checked). When the stamp cannot tell which
//    templates changed, the round lists the templates again and reads again
//    every row whose directory's modification time moved.
//  - The backstop, a thread of the cache's own that does the same check
//    every `backstop` beside the requests (on a network file system ten
//    thousand examinations take seconds) and hands the next round what it
//    found. It catches changes that bypass the stamp (an operator's rm -rf,
//    an older tool). The round confirms each template whose presence it
//    would change, so a result older than the stamp's news never hides a
//    template.
//  - On a local disk, notifications of changes (platform/watcher/
//    change_queue.h) as a fast path for such changes; a network file system
//    reports only its own client's changes, so nothing rests on them.
// A row whose directory changed too recently to trust its time (a second
// change in the same clock tick would leave the time unchanged; a version
// directory still being filled in place reports nothing) is read again every
// round until it has rested. Temporary versions never reach a row (see
// summarizeVm).
//
// Validation runs in rounds, one at a time: a request takes the result of
// the first round that starts after it arrived, so concurrent requests share
// one round and every list reflects each change completed before its
// request came.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/watcher/change_queue.h"
#include "registry/registry_logic/records.h"
#include "registry/storage_driver/store_changes.h"

namespace registry_logic {

// One validated list. Equal non-zero generations name the same rows, so a
// reply rendered from them can be reused; 0 means read afresh (some time
// too recent to trust) and never reused.
struct ListSnapshot {
  std::shared_ptr<const std::vector<VMListItem>> items;
  std::uint64_t generation = 0;
};

struct ListCacheSettings {
  // Take local change notifications as a fast path.
  bool watch = true;
  // How often every row is checked against the file system whatever the
  // stamp says.
  std::chrono::milliseconds backstop{2000};
};

class ListCache {
 public:
  explicit ListCache(ListCacheSettings settings) : settings_(settings) {}
  ListCache(const ListCache&) = delete;
  ListCache& operator=(const ListCache&) = delete;
  // Stops the backstop (a check in progress finishes first).
  ~ListCache();

  // The process-wide cache of the store the settings name.
  static ListCache& Instance();

  // Rows of the visible templates in byte order of ids. Thread-safe.
  ListSnapshot Snapshot();
  std::vector<VMListItem> List() { return *Snapshot().items; }
  // Forgets every row (tests; a store whose settings changed is noticed
  // without it).
  void Clear();

 private:
  struct Row {
    std::int64_t dir_mtime_ns = -1;
    std::optional<VMListItem> item;  // nothing: not visible
    int watch = -1;                  // of its directory
    bool changed = false;            // to be read again
    bool rested = false;             // its time was old enough to trust when read
  };

  // What one backstop check found: the templates listed and the
  // modification times of their directories (-1: not examined).
  struct Sweep {
    std::string store;
    std::vector<std::string> ids;  // sorted
    std::vector<std::int64_t> mtimes;
  };

  // One round; the caller guarantees no other round runs.
  ListSnapshot validate();
  // Starts the backstop thread unless it runs.
  void startBackstop();
  void backstopLoop();
  std::shared_ptr<const Sweep> sweep(const std::string& store);
  // Marks the rows the sweep found changed; true when ids_ changed.
  bool applySweep(const Sweep& found, int store_fd);
  // Applies the reported local notifications to the rows.
  void takeChanges();
  // Sets up the notifications when wanted and possible.
  void watchStore(const std::string& store);
  // Brings ids_ up to date; true when it changed.
  bool updateIds(bool relist, const std::set<std::string>& named, int store_fd);
  // Forgets every row and watch.
  void reset();

  const ListCacheSettings settings_;

  std::mutex round_mu_;
  std::condition_variable round_cv_;
  bool running_ = false;
  std::uint64_t started_ = 0;   // rounds started
  std::uint64_t finished_ = 0;  // number of the round result_ came from
  ListSnapshot result_;

  // Touched only by the running round, or by Clear while none runs.
  std::string store_;  // the template directory the rows belong to
  std::map<std::string, Row> rows_;
  bool ids_valid_ = false;
  std::vector<std::string> ids_;  // sorted
  ListSnapshot last_;             // the previous round's list
  std::uint64_t generations_ = 0;
  storage_driver::ChangeFollower stamp_;

  std::mutex backstop_mu_;  // guards the four below
  std::condition_variable backstop_cv_;
  bool stopping_ = false;
  bool wanted_ = false;                 // a round ran since the last sweep
  std::shared_ptr<const Sweep> swept_;  // not yet taken by a round
  std::thread backstop_;                // started by the first round
  std::atomic<bool> stop_sweep_{false};
  std::unique_ptr<platform::watcher::ChangeQueue> changes_;  // none: no notifications
  int store_watch_ = -1;                                     // of the template directory
  bool ids_changed_ = true;             // reported since ids_ was read under the watch
  std::map<int, std::string> watched_;  // watch -> template id
};

}  // namespace registry_logic
