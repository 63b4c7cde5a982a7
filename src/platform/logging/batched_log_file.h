// A log file that takes buffered lines in batches. glog hands each line to
// its file on its own, and the file asks the kernel for the process id
// every time (to notice a fork); for a server that logs a line per request
// that is a system call per request, made under glog's lock. Lines that
// glog would buffer anyway (not flushed at once: info below the flush
// level) are gathered here and handed on together when the batch is full,
// when a line must go out at once (a warning or worse, which glog flushes
// to every file), and whenever the file is flushed (the periodic flush,
// a stop, a fatal message). What reaches the disk, and when, stays as
// glog's buffering makes it; the file's rotation by size counts a batch
// when it is handed on.
#pragma once

#include <glog/logging.h>

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::logging {

class BatchedLogFile : public google::base::Logger {
 public:
  // Bytes gathered at most before they are handed on.
  static constexpr std::size_t kBatchBytes = 32 * 1024;

  // `file` (glog's, never deleted) outlives this logger.
  explicit BatchedLogFile(google::base::Logger* file) : file_(file) {}

  void Write(bool force_flush, time_t timestamp, const char* message, size_t message_len) override;
  void Flush() override;
  google::uint32 LogSize() override;

 private:
  void HandOn(bool force_flush);  // mutex_ held

  google::base::Logger* const file_;
  std::mutex mutex_;
  std::string pending_;
  time_t pending_since_ = 0;  // the first gathered line's time
};

}  // namespace platform::logging
