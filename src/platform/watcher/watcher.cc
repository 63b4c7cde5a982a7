/*
 * Turns inotify events into callbacks on a thread owned by the watcher. Add maps a watch number to
 * its directory path; Run polls the inotify and wake descriptors, looks the number up and joins
 * path and entry name. Stop signals through the wake descriptor and joins the thread, which has to
 * happen before either descriptor is closed.
 */
#include "platform/watcher/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace platform::watcher {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Both halves of a rename map to RENAME, so moving a to b within a watched directory gives two
// events, one per name. Null means nothing to report, and Run skips the event.
const char* OpOf(std::uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return kOverflow;
  if (mask & IN_CREATE) return kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return kRename;
  if (mask & IN_ATTRIB) return kChmod;
  return nullptr;
}

}  // namespace

DirectoryWatcher::DirectoryWatcher(Callback on_event, std::error_code& error)
    : on_event_(std::move(on_event)) {
  error.clear();
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    error = std::error_code(errno, std::generic_category());
    return;
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    error = std::error_code(errno, std::generic_category());
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

DirectoryWatcher::~DirectoryWatcher() {
  Stop();
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::error_code DirectoryWatcher::Add(const std::string& directory) {
  if (inotify_fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // Held over both steps: the thread may read an event for the new watch at once, and its lookup
  // has to wait until the path is stored.
  std::lock_guard<std::mutex> lock(mutex_);
  int wd = inotify_add_watch(inotify_fd_, directory.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return std::error_code(errno, std::generic_category());
  directories_[wd] = directory;
  return {};
}

void DirectoryWatcher::Stop() {
  // A second concurrent Stop waits here until the thread has ended, then finds nothing to join.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  // An eventfd write of 1 cannot block or fail short here.
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void DirectoryWatcher::Run() {
  alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is never read, so once written it stays readable and the check before
    // each callback sees the stop too.
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + raw->len;
      if (raw->mask & IN_IGNORED) {
        std::lock_guard<std::mutex> lock(mutex_);
        directories_.erase(raw->wd);
        continue;
      }
      const char* op = OpOf(raw->mask);
      if (op == nullptr) continue;
      Event event{op, {}, (raw->mask & IN_ISDIR) != 0};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = directories_.find(raw->wd);
        // An overflow event has no watch and keeps an empty path.
        if (found != directories_.end()) event.path = found->second;
      }
      if (raw->len > 0) event.path += "/" + std::string(raw->name);
      // A stop request that arrived meanwhile wins over pending events.
      pollfd wake{wake_fd_, POLLIN, 0};
      if (poll(&wake, 1, 0) > 0) return;
      // Called without mutex_ held, so the callback can call Add.
      on_event_(event);
    }
  }
}

}  // namespace platform::watcher
