// Per-service log files in one central log directory: each service has a
// directory of its own holding dated files ("<service>.log.YYYYMMDD-HHMMSS.
// <pid>", first line "Log file created at: ...") and the relative link
// "<service>.log" to the current file. Files rotate at a size limit and/or
// when the date changes; old files are removed at each rotation.
//
// Readers (live streams, archives) read the files and follow the link
// without any lock: files are only appended to, and the link is replaced
// as a whole (rename), never missing in between.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/centralLogging/errors.h"
#include "common/centralLogging/message.h"
#include "platform/budget/resource_budget.h"

namespace centralLogging {

struct LogWriterOptions {
  std::int64_t DaysToKeepFiles = 7;
  std::int64_t MaxFileSize = 1024;  // megabytes of 1,000,000 bytes
  bool RotateAtEndOfDay = false;
  bool RotateAtMaxFileSize = true;
};

// Bounds on what the writer holds, whatever names posters send.
struct LogWriterLimits {
  // Service files open at once. Writing to one more closes the least
  // recently written one (its buffer goes to the file first); the next
  // line of a closed service reopens its file and appends, so no line is
  // lost or reordered, and a closed service holds no buffer.
  std::size_t max_open_files = 128;
  // Services whose current file is remembered, open or closed. Past it the
  // least recently written service is forgotten: its next line starts a
  // new file, as a rotation does. At least max_open_files.
  std::size_t max_known_services = 16384;
  // Files closed to make room are synced by the next flush, up to this many
  // per flush; past it (thousands of services written within one flush
  // interval) they are left to the system's own write-back, so the work of
  // a flush stays bounded.
  std::size_t max_synced_closed_files = 256;
  // Where each open service file, and each copy of one a flush makes to
  // sync it, counts while it is held. With none left a write closes the
  // least recently written file to open its own, and a flush syncs in
  // place; a line that finds no file open and none to close is written and
  // its file closed again at once. Null: not counted. Must outlive the
  // writer.
  platform::budget::ResourceBudget* descriptors = nullptr;
};

using TimePoint = std::chrono::system_clock::time_point;
// The writer's source of the current time (tests move it by hand).
using Clock = std::function<TimePoint()>;
Clock SystemClock();

// A name that is exactly one path element: not empty, not "." or "..", no
// "/" and no NUL. Anything else never reaches the file system.
bool IsValidServiceName(std::string_view name);

// Removes the entries of `logDirectory` (files, links, empty directories)
// whose age in whole days (rounded, halves up) is above `daysToKeep`. The
// first failed removal ends the run with its error.
MaybeError CleanLogs(const std::string& logDirectory, std::int64_t daysToKeep, TimePoint now);

// Background retention runs on one thread of their own: Start queues a
// CleanLogs run of a directory (at most one waiting run per directory, so
// thousands of new services cost one thread and a bounded queue); Wait
// returns when none is queued or running. The destructor finishes the
// queued runs.
class Cleaner {
 public:
  Cleaner();
  ~Cleaner();
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;
  void Start(std::string directory, std::int64_t daysToKeep, TimePoint now);
  void Wait();

 private:
  struct Run {
    std::string directory;
    std::int64_t daysToKeep;
    TimePoint now;
  };
  void Loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Run> queued_;
  std::unordered_set<std::string> queued_directories_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The writing state of one service: its current file with a buffer of up to
// 256 KiB in front while open (its memory is taken as lines come, not ahead,
// and given back when the file is closed). Used under the writer's lock
// only.
class LogFileBuffer {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  ~LogFileBuffer();
  LogFileBuffer(const LogFileBuffer&) = delete;
  LogFileBuffer& operator=(const LogFileBuffer&) = delete;

  // Creates the service's directory when missing and its first file.
  static std::pair<std::unique_ptr<LogFileBuffer>, MaybeError> New(const std::string& serviceName,
                                                                   const std::string& logDir,
                                                                   const LogWriterOptions& options,
                                                                   Clock clock, Cleaner* cleaner);

  // `line` plus a line end when it has none.
  std::pair<std::size_t, MaybeError> Println(std::string_view line);
  // Reopens a closed file first; rotates first when the size limit would be
  // reached or the date changed (or no file could be opened so far), then
  // appends `content` to the buffer.
  std::pair<std::size_t, MaybeError> Write(std::string_view content);
  // Buffered bytes into the file, then the file to stable storage. Errors
  // are ignored.
  void Flush();
  // Buffered bytes into the file (no sync), so readers of the file see them.
  MaybeError Push();
  // Push, then a second descriptor of the current file for a sync outside
  // the writer's lock; the caller closes it. -1 when no file is open, or when
  // no descriptor could be made (the file is then synced here).
  int PushForSync();

  // Buffered bytes into the file, then the file closed and the buffer's
  // memory released; the next Write reopens the file and appends. Not
  // synced here (the caller arranges that).
  MaybeError Close();
  // A file is open for writing.
  bool IsOpen() const { return fd_ >= 0; }

  // The path of the current file, kept while it is closed (empty when no
  // file could be created).
  const std::string& CurrentPath() const { return current_path_; }
  std::uint64_t WrittenBytes() const { return written_bytes_; }
  const std::string& Service() const { return service_; }

 private:
  LogFileBuffer(std::string service, std::string dir, LogWriterOptions options, Clock clock,
                Cleaner* cleaner);
  MaybeError Rotate();
  // Opens the current file again for appending; a file that is gone (the
  // retention removed it) is replaced by a new one.
  MaybeError Reopen();
  MaybeError WriteToFile(std::string_view data);
  bool DateChanged(TimePoint now) const;

  std::string service_;
  std::string log_dir_;  // the service's own directory
  LogWriterOptions options_;
  Clock clock_;
  Cleaner* cleaner_;
  int fd_ = -1;
  bool closed_ = false;  // closed by Close: Write reopens current_path_
  std::string buffer_;
  std::uint64_t written_bytes_ = 0;
  TimePoint creation_time_{};
  std::string current_path_;
};

// Appends each message to the current file of its service. One consumer
// writes; a task flushes and syncs every buffer every `flush_interval`, and
// syncs the files closed since the last time (up to a bound). At most
// limits.max_open_files service files are open (see LogWriterLimits).
class LogWriter : public MessageWriter {
 public:
  // Starts the flush task. Creates no directory itself.
  LogWriter(std::string logDir, LogWriterOptions options, Clock clock = SystemClock(),
            std::chrono::milliseconds flush_interval = std::chrono::seconds(5),
            LogWriterLimits limits = {});
  // Stops the flush task, then flushes and syncs every buffer.
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  MaybeError Write(const Formatable& message) override;
  std::string Format(const Formatable& message) const { return message.Format(); }

  // Every buffer into its file and the files to stable storage (the
  // periodic flush, and the last act at an orderly stop).
  void FlushAll();
  // Every buffer into its file without syncing: lines become visible to
  // readers. The consumer calls it whenever the queue runs empty.
  void PushAll();
  // Waits until no retention run is active (tests).
  void WaitForCleaning() { cleaner_.Wait(); }

  const std::string& LogDir() const { return log_dir_; }
  // Service files open now, and services remembered (open or closed).
  std::size_t OpenFiles() const { return open_files_.load(std::memory_order_relaxed); }
  std::size_t KnownServices() const { return known_services_.load(std::memory_order_relaxed); }

 private:
  struct Known {
    std::unique_ptr<LogFileBuffer> buffer;
    std::list<std::string>::iterator recent_at;   // in recent_
    std::list<LogFileBuffer*>::iterator open_at;  // in open_ when listed
    bool listed_open = false;
    platform::budget::ResourceBudget::Hold held;  // the open file's, when counted
  };
  using Files = std::map<std::string, Known, std::less<>>;

  void FlushLoop();
  // Closes least recently written files until one more may open, and takes
  // its descriptor from the budget (empty when none is counted, or none is
  // left with no file open to close).
  platform::budget::ResourceBudget::Hold MakeRoomForOneFile();
  void CloseOldest();
  void Forget(Files::iterator known);
  void NoteClosed(const LogFileBuffer& buffer);
  // After a write: the open list follows whether the file is open; a file
  // opened for it takes `held`, and one the budget had no room for is
  // closed.
  void NoteWritten(Known& known, platform::budget::ResourceBudget::Hold held);
  void UpdateCounts();

  const std::string log_dir_;
  const LogWriterOptions options_;
  const Clock clock_;
  const std::chrono::milliseconds flush_interval_;
  Cleaner cleaner_;

  const LogWriterLimits limits_;

  std::mutex dLock_;
  Files files_;
  std::list<std::string> recent_;             // every known service, most recent first
  std::list<LogFileBuffer*> open_;            // open files, most recently written first
  std::unordered_set<std::string> unsynced_;  // files closed since the last sync
  std::atomic<std::size_t> open_files_{0};
  std::atomic<std::size_t> known_services_{0};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread flush_thread_;
};

}  // namespace centralLogging
