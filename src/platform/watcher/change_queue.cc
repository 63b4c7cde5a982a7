/*
 * Wraps a non-blocking inotify descriptor whose kernel queue holds the changes until the owner
 * asks. Add registers directories and hands out watch numbers; Drain reads until the queue is
 * empty and turns events into Change records carrying those numbers. No lock is taken, so calls
 * must not overlap.
 */
#include "platform/watcher/change_queue.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::watcher {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

ChangeQueue::ChangeQueue(std::error_code& error) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) error.assign(errno, std::generic_category());
}

ChangeQueue::~ChangeQueue() {
  if (fd_ >= 0) ::close(fd_);
}

int ChangeQueue::Add(const std::string& directory, std::error_code& error) {
  int watch = ::inotify_add_watch(fd_, directory.c_str(), kMask);
  // On success `error` is left as it was, so judge by the returned watch.
  if (watch < 0) error.assign(errno, std::generic_category());
  return watch;
}

void ChangeQueue::Remove(int watch) { ::inotify_rm_watch(fd_, watch); }

ChangeQueue::Drained ChangeQueue::Drain() {
  Drained drained;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in size: a fixed header plus `len` bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // An overflow event belongs to no watch, so it sets the flag and adds no Change.
        drained.overflow = true;
        continue;
      }
      Change change;
      change.watch = event->wd;
      if (event->len > 0) change.name.assign(event->name, ::strnlen(event->name, event->len));
      change.gone = (event->mask & IN_IGNORED) != 0;
      change.self = (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      drained.changes.push_back(std::move(change));
    }
  }
  return drained;
}

}  // namespace platform::watcher
