// Follows a file by path from a byte position and delivers complete lines
// with the time they were read. When the path comes to name another file
// (a rotation replaced a link, or a file was renamed away and recreated)
// the old file is read to its end and the new one is followed from its
// beginning. Changes are found by polling, so it works on any file system;
// where inotify is available it only wakes the poll early.
//
// Memory is bounded whatever the line lengths: a line longer than
// `max_line` is delivered in pieces of that size.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/tail/line_splitter.h"

namespace platform::tail {

struct Options {
  std::int64_t offset = 0;  // where reading starts in the first file
  bool reopen = true;       // follow the path to a new file
  std::chrono::milliseconds poll_interval{100};
  std::size_t max_line = 1024 * 1024;
  bool notify = true;  // wake early on inotify events where available
  // After a wake by an event, the time to let further writes arrive before
  // reading: many followers of a busy file each wake at most once per
  // settle instead of once per write (0: read at once). Without events
  // (inotify unavailable) the file is looked at every two settle times.
  std::chrono::milliseconds settle{0};
};

struct Line {
  std::string text;  // without the line end
  std::chrono::system_clock::time_point time;
};

enum class ErrorKind {
  kNotFound,      // nothing at the path
  kNoDescriptor,  // the process (or the system) has no descriptor left to open it
  kIo,            // any other failure to open or read it
};

struct Error {
  ErrorKind kind;
  std::string text;
};

class Tail {
 public:
  // Opens `path` (following links) and positions at options.offset; fails
  // at once when nothing is at the path.
  static std::pair<std::unique_ptr<Tail>, std::optional<Error>> Open(const std::string& path,
                                                                     const Options& options);
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // The next line, waiting up to `wait` for one; nothing when none came.
  // One thread at a time.
  std::optional<Line> Next(std::chrono::milliseconds wait);

  // The file currently followed: device and inode.
  std::pair<dev_t, ino_t> CurrentFile() const { return {dev_, ino_}; }

 private:
  Tail(std::string path, const Options& options);
  // Reads what is available into the splitter; true when bytes came.
  bool ReadMore();
  // At the end of the file: switches to a new file at the path, or starts
  // over after a truncation. True when it did.
  bool CheckReplaced(std::optional<Line>& rest);
  bool OpenCurrent(std::int64_t offset, std::optional<Error>* error);
  void WatchFile();
  void WaitForChange(std::chrono::milliseconds limit);

  std::string path_;
  Options options_;
  LineSplitter splitter_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t position_ = 0;
  int notify_fd_ = -1;
  int file_watch_ = -1;
};

}  // namespace platform::tail
