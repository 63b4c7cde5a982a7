// Keeps the levelled log's files current. The logger writes buffered lines
// out only when a later line comes after its buffer time, so on a quiet
// server the last lines would never reach their file, nor the log agent
// that follows the files. A task flushes every file at a short interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace eventLog {

struct LogFlushSettings {
  // A line reaches its file at most this long after it was logged.
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
};

class PeriodicLogFlush {
 public:
  // Starts the task; the levelled log may be set up before or after.
  explicit PeriodicLogFlush(LogFlushSettings settings = {});
  // Ends the task after one last flush.
  ~PeriodicLogFlush();
  PeriodicLogFlush(const PeriodicLogFlush&) = delete;
  PeriodicLogFlush& operator=(const PeriodicLogFlush&) = delete;

 private:
  void Loop();

  const LogFlushSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace eventLog
