/*
 * Follows one path by reading its file with pread and passing the bytes to splitter_, from which
 * Next takes lines. A round of Next tries a line already held, then more bytes, then a truncated
 * or replaced file, and waits last. OpenCurrent sets fd_, dev_, ino_ and position_ together, so
 * they describe the same open file. Inotify events just end a wait early: their content is not
 * examined, and the next round looks at the file itself.
 */
#include "platform/tail/tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace platform::tail {
namespace {

// A read shorter than this counts as the end of the file for now. Reading stops once max_line
// bytes are held, so undelivered bytes stay below max_line + 65536.
constexpr std::size_t kReadChunk = 64 * 1024;

// "a.log" gives ".", "/a.log" gives "/", and "/var/log/a.log" gives "/var/log".
std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Tail::Tail(std::string path, const Options& options)
    : path_(std::move(path)), options_(options), splitter_(options.max_line) {}

Tail::~Tail() {
  if (fd_ >= 0) ::close(fd_);
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

std::pair<std::unique_ptr<Tail>, std::optional<Error>> Tail::Open(const std::string& path,
                                                                  const Options& options) {
  std::unique_ptr<Tail> tail(new Tail(path, options));
  std::optional<Error> error;
  // A negative offset counts as 0. One past the end looks like a truncation to CheckReplaced:
  // offset 100 in a file of 40 bytes starts over at 0.
  if (!tail->OpenCurrent(std::max<std::int64_t>(0, options.offset), &error)) {
    return {nullptr, error};
  }
  if (options.notify) {
    // If this fails, notify_fd_ stays negative and the Tail works by sleeping between looks.
    tail->notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (tail->notify_fd_ >= 0) {
      // The directory tells of a new file or link under the path; the file
      // of appends to it.
      ::inotify_add_watch(tail->notify_fd_, ParentOf(path).c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_DELETE);
      tail->WatchFile();
    }
  }
  return {std::move(tail), std::nullopt};
}

bool Tail::OpenCurrent(std::int64_t offset, std::optional<Error>* error) {
  // The old descriptor is closed only after open and fstat have both succeeded, so a failed switch
  // leaves the followed file and position_ as they were.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) {
      ErrorKind kind = errno == ENOENT                      ? ErrorKind::kNotFound
                       : errno == EMFILE || errno == ENFILE ? ErrorKind::kNoDescriptor
                                                            : ErrorKind::kIo;
      *error = Error{kind, "open " + path_ + ": " + std::strerror(errno)};
    }
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    if (error) *error = Error{ErrorKind::kIo, "stat " + path_ + ": " + std::strerror(errno)};
    ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = info.st_dev;
  ino_ = info.st_ino;
  position_ = offset;
  return true;
}

// Must run after OpenCurrent has switched files: a watch is tied to the file path_ named when it
// was added, not to the path.
void Tail::WatchFile() {
  if (notify_fd_ < 0) return;
  if (file_watch_ >= 0) ::inotify_rm_watch(notify_fd_, file_watch_);
  file_watch_ = ::inotify_add_watch(notify_fd_, path_.c_str(), IN_MODIFY | IN_MOVE_SELF);
}

bool Tail::ReadMore() {
  bool got = false;
  char chunk[kReadChunk];
  while (splitter_.WantsInput()) {
    ssize_t n = ::pread(fd_, chunk, sizeof chunk, position_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter_.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
    position_ += n;
    got = true;
    if (static_cast<std::size_t>(n) < sizeof chunk) break;
  }
  return got;
}

bool Tail::CheckReplaced(std::optional<Line>& rest) {
  struct stat current;
  if (::fstat(fd_, &current) == 0 && current.st_size < position_) {
    // Truncated in place: start over.
    position_ = 0;
    // The held bytes begin a line that was cut away; kept, they would be joined to the first line
    // of the new content.
    splitter_.TakeRest();
    return true;
  }
  if (!options_.reopen) return false;
  struct stat named;
  if (::stat(path_.c_str(), &named) != 0) return false;  // between names: try later
  if (named.st_dev == dev_ && named.st_ino == ino_) return false;
  // Another file: whatever the old one still held is read first.
  if (ReadMore()) return true;
  if (!OpenCurrent(0, nullptr)) return false;
  WatchFile();
  // Flushed before anything of the new file is read, or the old file's unfinished line would run
  // into the new file's first.
  std::string last = splitter_.TakeRest();
  if (!last.empty()) rest = Line{std::move(last), std::chrono::system_clock::now()};
  return true;
}

void Tail::WaitForChange(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return;
  if (notify_fd_ < 0) {
    // No events (the kernel's inotify instances per user, 128 by default,
    // are all taken): look again every two settle times rather than once per
    // poll interval.
    if (options_.settle > std::chrono::milliseconds::zero()) {
      // With a settle of 50 ms and a limit of 10 s this sleeps 100 ms.
      limit = std::min(limit, 2 * options_.settle);
    }
    std::this_thread::sleep_for(limit);
    return;
  }
  pollfd p{notify_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    if (options_.settle > std::chrono::milliseconds::zero()) {
      std::this_thread::sleep_for(options_.settle);
    }
    alignas(inotify_event) char events[4096];
    // The descriptor is non-blocking, so this empties the queue and stops. Draining before the
    // file is read means that a later write queues a fresh event and wakes the next poll.
    while (::read(notify_fd_, events, sizeof events) > 0) {
    }
  }
}

std::optional<Line> Tail::Next(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto text = splitter_.Next())
      return Line{std::move(*text), std::chrono::system_clock::now()};
    if (ReadMore()) continue;
    std::optional<Line> rest;
    if (CheckReplaced(rest)) {
      if (rest) return rest;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after a full round, so a wait of 0 still reads what is there. The cast drops
    // fractions: 0.7 ms left counts as none.
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    WaitForChange(std::min(left, options_.poll_interval));
  }
}

}  // namespace platform::tail
