// Reports changes of the entries of directories (inotify): an entry created,
// written, removed, renamed or with changed attributes. Only the entries
// directly inside a watched directory are reported, not deeper ones.
//
// Lifetime: the callback runs on the watcher's own thread, one event at a
// time, from construction until Stop (or destruction). Once Stop has
// returned the callback is never called again; an event being delivered
// when Stop is called is allowed to finish first. Stop must not be called
// from inside the callback; Add may be.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform::watcher {

// Kinds of change, as their names appear in events.
inline constexpr const char* kCreate = "CREATE";
inline constexpr const char* kWrite = "WRITE";
inline constexpr const char* kRemove = "REMOVE";
inline constexpr const char* kRename = "RENAME";
inline constexpr const char* kChmod = "CHMOD";
// Events were lost (the kernel's queue overflowed): anything may have changed.
inline constexpr const char* kOverflow = "OVERFLOW";

struct Event {
  std::string op;    // one of the kinds above
  std::string path;  // the changed entry: watched directory + "/" + entry name
  bool is_dir = false;
};

class DirectoryWatcher {
 public:
  using Callback = std::function<void(const Event&)>;

  // Starts the watcher's thread; `error` is set (and no thread runs) when the
  // kernel refuses a watcher.
  DirectoryWatcher(Callback on_event, std::error_code& error);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Watches the entries of `directory` (which must exist).
  std::error_code Add(const std::string& directory);

  // Wakes the thread and waits for it (see the lifetime note above).
  void Stop();

 private:
  void Run();

  Callback on_event_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that tells the thread to end
  std::mutex mutex_;  // guards directories_
  std::map<int, std::string> directories_;
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace platform::watcher
