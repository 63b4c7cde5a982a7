// The rows of the template lists, kept between requests so a list of
// thousands of templates does not re-read every template on each request.
//
// What a row shows changes only through entries of the template's directory
// (versions created, renamed or removed; the size file replaced), and the set
// of templates only through entries of the template directory. Those
// directories are watched (platform/watcher/change_queue.h): a change made
// by any process is queued before the call that made it returns, and each
// validation takes the queue first, so a row is reused exactly while no
// change of its directory was reported. A directory the kernel will not
// watch (the watch limit) is validated by its modification time instead: a
// row is reused while the directory keeps the time it had when the row was
// read. Either way a row whose directory changed too recently to be trusted
// (a second change in the same clock tick would leave the time unchanged; a
// version directory still being filled in place reports nothing) is read
// again until it has rested. Temporary versions
// never reach a row (see summarizeVm).
//
// Validation runs in rounds, one at a time: a request takes the result of
// the first round that starts after it arrived, so concurrent requests share
// one round and every list reflects each change completed before its
// request came.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/watcher/change_queue.h"
#include "registry/registry_logic/records.h"

namespace registry_logic {

// One validated list. Equal non-zero generations name the same rows, so a
// reply rendered from them can be reused; 0 means read afresh (some time
// too recent to trust) and never reused.
struct ListSnapshot {
  std::shared_ptr<const std::vector<VMListItem>> items;
  std::uint64_t generation = 0;
};

class ListCache {
 public:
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
    std::int64_t dir_mtime_ns = 0;
    std::optional<VMListItem> item;  // nothing: not visible
    int watch = -1;                  // of its directory; -1: validated by the time
    bool changed = false;            // a change of its directory was reported
  };

  // One round; the caller guarantees no other round runs.
  ListSnapshot validate();
  // Applies the reported changes to the rows.
  void takeChanges();
  // Forgets every row and watch.
  void reset();

  std::mutex round_mu_;
  std::condition_variable round_cv_;
  bool running_ = false;
  std::uint64_t started_ = 0;   // rounds started
  std::uint64_t finished_ = 0;  // number of the round result_ came from
  ListSnapshot result_;

  // Touched only by the running round, or by Clear while none runs.
  std::string store_;  // the template directory the rows belong to
  std::map<std::string, Row> rows_;
  std::int64_t ids_mtime_ns_ = -1;  // of the template directory, when ids_ was read
  std::vector<std::string> ids_;
  ListSnapshot last_;  // the previous round's list
  std::uint64_t generations_ = 0;
  std::unique_ptr<platform::watcher::ChangeQueue> changes_;  // none: times only
  int store_watch_ = -1;                                     // of the template directory
  bool ids_changed_ = true;             // reported since ids_ was read under the watch
  std::map<int, std::string> watched_;  // watch -> template id
};

}  // namespace registry_logic
