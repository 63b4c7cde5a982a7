// Changes of directory entries, read when the owner asks instead of on a
// thread of their own (inotify, non-blocking). A change made by any process
// is queued before the call that made it returns, so a Drain that starts
// after that call sees it: a cache that drains before each use never serves
// anything older than the request it answers.
//
// Reported for a watched directory: entries created, removed, renamed in or
// out, files written; the directory itself removed or renamed. Not thread
// safe: one owner calls everything.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace platform::watcher {

class ChangeQueue {
 public:
  struct Change {
    int watch = -1;     // as returned by Add; -1 with `overflow`
    std::string name;   // the entry changed; empty for the directory itself
    bool gone = false;  // the watch ended (directory removed, or Remove)
    bool self = false;  // the directory itself was removed or renamed
  };
  struct Drained {
    std::vector<Change> changes;
    // Changes were lost (the kernel's queue overflowed): anything may have
    // changed.
    bool overflow = false;
  };

  // `error` is set when the kernel refuses a queue; the object is then unusable.
  explicit ChangeQueue(std::error_code& error);
  ~ChangeQueue();
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // Watches the entries of `directory` (not following a final link). Adding
  // a directory already watched returns its watch again. -1 with `error`
  // set (for example no such directory, or the watch limit reached).
  int Add(const std::string& directory, std::error_code& error);
  void Remove(int watch);
  // Everything queued until now.
  Drained Drain();

 private:
  int fd_ = -1;
};

}  // namespace platform::watcher
