/*
 * Writes each service's lines to dated files in a directory of its own, with limits on size, age
 * and open files. LogWriter::Write finds or creates the service's LogFileBuffer under dLock_; the
 * buffer reopens or rotates its file when needed and collects lines in memory. A flush thread
 * regularly pushes those lines out and syncs the files, and each rotation asks the Cleaner's
 * thread to remove old entries. The maps, lists and budget holds of LogWriter describe the same
 * set of files and have to change together under dLock_.
 */
#include "common/centralLogging/log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "platform/logging/log_escape.h"

namespace centralLogging {
namespace {

Error IoError(const std::string& what, const std::string& path, int error_number) {
  return Error{ErrorKind::kIo, what + " " + path + ": " + std::strerror(error_number)};
}

// Uses localtime_r with a local result because several threads may convert times at once, and
// localtime shares one static buffer.
tm LocalTime(TimePoint when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm parts{};
  ::localtime_r(&seconds, &parts);
  return parts;
}

const pid_t kPid = ::getpid();

// "<service>.log.YYYYMMDD-HHMMSS.<pid>"
std::string FileName(const std::string& service, const tm& t) {
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03. Service "web"
  // at 07:08:09 on 5 March 2024 in process 42 gives web.log.20240305-070809.42.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return service + ".log." + stamp + "." + std::to_string(kPid);
}

std::string HeaderLine(const tm& t) {
  char line[64];
  std::snprintf(line, sizeof line, "Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return line;
}

// Repeats until all bytes are taken, since write may accept fewer: of 100 bytes with 60 accepted,
// the next round offers the last 40. After a failure the first part may already be in the file.
bool WriteAll(int fd, std::string_view data, int& error_number) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Age in whole days as people round it: 7 days 11 hours is 7, 7 days 12
// hours is 8.
std::int64_t AgeInDays(TimePoint now, const struct stat& info) {
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  double hours = std::chrono::duration<double, std::ratio<3600>>(now - modified).count();
  return static_cast<std::int64_t>(std::round(hours / 24.0));
}

}  // namespace

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// The name becomes a directory below the log directory, so a slash or ".." would lead to some
// other place.
bool IsValidServiceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Removes entries older than daysToKeep and stops at the first removal that fails, leaving the
// later names for another run. The listing is read completely and closed before anything is
// removed.
MaybeError CleanLogs(const std::string& logDirectory, std::int64_t daysToKeep, TimePoint now) {
  DIR* dir = ::opendir(logDirectory.c_str());
  if (dir == nullptr) {
    Error error = IoError("open", logDirectory, errno);
    LOG(ERROR) << error.Text();
    return error;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = logDirectory + "/" + name;
    struct stat info;
    // lstat looks at a symbolic link itself, so the link's own age counts and a link whose target
    // is gone can still be examined.
    if (::lstat(path.c_str(), &info) != 0) continue;  // gone meanwhile
    // With daysToKeep 7, an entry of 179 hours (7.46 days, rounded to 7) stays and one of 180
    // hours (7.5, rounded to 8) goes.
    if (AgeInDays(now, info) <= daysToKeep) continue;
    // A rotation may have put a fresh entry under this name since the
    // listing (the link is replaced at every rotation): look again.
    if (::lstat(path.c_str(), &info) != 0 || AgeInDays(now, info) <= daysToKeep) continue;
    // rmdir takes empty directories only; an old directory with content ends the run with an
    // error.
    int rc = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) {
      Error error = IoError("remove", path, errno);
      LOG(ERROR) << error.Text();
      return error;
    }
  }
  return std::nullopt;
}

Cleaner::Cleaner() {
  // The thread starts in the constructor's body, when the mutex, condition and queue it uses have
  // been constructed.
  thread_ = std::thread([this] { Loop(); });
}

// Waits for the queued runs to finish first, then wakes the idle thread so that it sees stopping_
// and can be joined.
Cleaner::~Cleaner() {
  Wait();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Cleaner::Start(std::string directory, std::int64_t daysToKeep, TimePoint now) {
  {
    std::lock_guard lock(mutex_);
    // A run that is still waiting for this directory does the same work.
    if (!queued_directories_.insert(directory).second) return;
    queued_.push_back(Run{std::move(directory), daysToKeep, now});
  }
  // Loop and Wait sleep on the same condition with different tests, so all sleepers are woken;
  // waking one could pick the wrong one.
  changed_.notify_all();
}

void Cleaner::Wait() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: Loop takes a run off the queue before working on it, and
  // running_ covers that time.
  changed_.wait(lock, [&] { return queued_.empty() && !running_; });
}

void Cleaner::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;  // stopping, nothing left
    Run run = std::move(queued_.front());
    queued_.pop_front();
    // Erased before the run starts, so a request that arrives during the run is queued again
    // rather than dropped as a duplicate.
    queued_directories_.erase(run.directory);
    running_ = true;
    // Cleaning runs without the mutex; otherwise Start, called from a rotation, would block the
    // writing of lines until the removal was done.
    lock.unlock();
    CleanLogs(run.directory, run.daysToKeep, run.now);
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

LogFileBuffer::LogFileBuffer(std::string service, std::string dir, LogWriterOptions options,
                             Clock clock, Cleaner* cleaner)
    : service_(std::move(service)),
      log_dir_(std::move(dir)),
      options_(options),
      clock_(std::move(clock)),
      cleaner_(cleaner) {}

LogFileBuffer::~LogFileBuffer() {
  Flush();
  if (fd_ >= 0) ::close(fd_);
}

// Hands out a buffer only once its first file has been created, so a new service fails here and
// not at its first line.
std::pair<std::unique_ptr<LogFileBuffer>, MaybeError> LogFileBuffer::New(
    const std::string& serviceName, const std::string& logDir, const LogWriterOptions& options,
    Clock clock, Cleaner* cleaner) {
  if (!IsValidServiceName(serviceName)) {
    return {nullptr, Error{ErrorKind::kInvalidService,
                           "invalid service name \"" + serviceName + "\": not one path element"}};
  }
  std::string dir = logDir + "/" + serviceName;
  // The error is not examined because a directory that could not be made shows up when Rotate
  // fails to create its file.
  std::error_code ignored;
  if (!std::filesystem::exists(dir, ignored)) {
    std::filesystem::create_directories(dir, ignored);
    ::chmod(dir.c_str(), 0766);
  }
  std::unique_ptr<LogFileBuffer> buffer(
      new LogFileBuffer(serviceName, dir, options, std::move(clock), cleaner));
  if (MaybeError error = buffer->Rotate()) {
    LOG(ERROR) << error->Text();
    std::cout << "Error writing log: " << platform::logging::Escaped(error->Text()) << std::endl;
    return {nullptr, error};
  }
  return {std::move(buffer), std::nullopt};
}

// Compares local calendar dates, not elapsed time: 23:59:59 and 00:00:00 a second later are
// different days.
bool LogFileBuffer::DateChanged(TimePoint now) const {
  tm a = LocalTime(now);
  tm b = LocalTime(creation_time_);
  return a.tm_mday != b.tm_mday || a.tm_mon != b.tm_mon || a.tm_year != b.tm_year;
}

// Finishes the current file, if one is open, and starts a new one. The old lines are pushed and
// synced before the state is reset, as the buffer is cleared here.
MaybeError LogFileBuffer::Rotate() {
  if (cleaner_ != nullptr) cleaner_->Start(log_dir_, options_.DaysToKeepFiles, clock_());
  TimePoint now = clock_();
  if (fd_ >= 0) {
    Push();
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  // If creation fails below, fd_ is -1 and closed_ is false, so the next Write skips Reopen, which
  // would need a path, and tries to rotate again.
  closed_ = false;
  buffer_.clear();
  written_bytes_ = 0;
  current_path_.clear();

  tm parts = LocalTime(now);
  const std::string base = FileName(service_, parts);
  // The name has a resolution of one second: a second rotation within the
  // same second gets a suffix instead of truncating the earlier file.
  std::string name = base;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    // O_EXCL turns an existing name into EEXIST instead of opening that file. The names tried are
    // base, base.1, base.2 and so on, up to base.10000.
    fd = ::open((log_dir_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || attempt > 10000) break;
    name = base + "." + std::to_string(attempt);
  }
  if (fd < 0) return IoError("create", log_dir_ + "/" + name, errno);

  // The link is replaced by a rename, so it always names a file.
  const std::string link = log_dir_ + "/" + service_ + ".log";
  // A leftover temporary link would make symlink fail, so it is removed first. Trouble with the
  // link does not fail the rotation.
  const std::string temporary = link + ".new";
  ::unlink(temporary.c_str());
  // The target is the bare file name, which is resolved relative to the link's own directory.
  if (::symlink(name.c_str(), temporary.c_str()) == 0) {
    if (::rename(temporary.c_str(), link.c_str()) != 0) ::unlink(temporary.c_str());
  }

  // Stored before the header is written, so the destructor closes the descriptor even if that
  // write fails.
  fd_ = fd;
  current_path_ = log_dir_ + "/" + name;
  creation_time_ = now;
  std::string header = HeaderLine(parts);
  int error_number = 0;
  if (!WriteAll(fd_, header, error_number)) return IoError("write", current_path_, error_number);
  // The header counts towards the size limit; with a four-digit year it is 41 bytes.
  written_bytes_ += header.size();
  return std::nullopt;
}

std::pair<std::size_t, MaybeError> LogFileBuffer::Println(std::string_view line) {
  if (!line.empty() && line.back() == '\n') return Write(line);
  std::string with_end;
  with_end.reserve(line.size() + 1);
  with_end.append(line).push_back('\n');
  return Write(with_end);
}

// Opens without O_CREAT, so a file removed in the meantime gives ENOENT and leads to a rotation.
// Otherwise lines are appended, and written_bytes_ and creation_time_ still hold for the limits.
MaybeError LogFileBuffer::Reopen() {
  int fd = ::open(current_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return IoError("reopen", current_path_, errno);
    return Rotate();
  }
  fd_ = fd;
  closed_ = false;
  return std::nullopt;
}

// Sets closed_ only if a file was open; after a failed rotation it stays false, and the next Write
// rotates instead of reopening.
MaybeError LogFileBuffer::Close() {
  MaybeError error = Push();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }
  std::string().swap(buffer_);  // a closed service holds no buffer
  return error;
}

// Reopens, then rotates if due, then stores the line, so a line is never split between two files.
std::pair<std::size_t, MaybeError> LogFileBuffer::Write(std::string_view content) {
  if (closed_) {
    if (MaybeError error = Reopen()) return {0, error};
  }
  // MaxFileSize counts millions of bytes: 10 gives 10,000,000. Negative values become 0 before the
  // cast, which would otherwise make them huge; with a limit of 0, size rotation happens at each
  // write.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, options_.MaxFileSize)) * 1000000;
  bool rotate = fd_ < 0;  // an earlier rotation failed: try again
  // The new line is counted in advance: at 999,900 bytes with a limit of 1,000,000, a line of 100
  // already goes to a new file.
  if (options_.RotateAtMaxFileSize && written_bytes_ + content.size() >= limit) rotate = true;
  if (options_.RotateAtEndOfDay && DateChanged(clock_())) rotate = true;
  if (rotate) {
    if (MaybeError error = Rotate()) return {0, error};
  }
  if (buffer_.size() + content.size() > kBufferSize) {
    if (MaybeError error = Push()) return {0, error};
  }
  // A line this large skips the buffer. Any earlier lines were pushed just above, so the order in
  // the file is kept.
  if (content.size() >= kBufferSize) {
    if (MaybeError error = WriteToFile(content)) return {0, error};
  } else {
    buffer_.append(content);
  }
  written_bytes_ += content.size();
  return {content.size(), std::nullopt};
}

MaybeError LogFileBuffer::WriteToFile(std::string_view data) {
  if (fd_ < 0) return Error{ErrorKind::kIo, "no open log file for " + service_};
  int error_number = 0;
  if (!WriteAll(fd_, data, error_number)) return IoError("write", current_path_, error_number);
  return std::nullopt;
}

MaybeError LogFileBuffer::Push() {
  if (buffer_.empty()) return std::nullopt;
  MaybeError error = WriteToFile(buffer_);
  // Cleared after a failure too, so a partly written buffer is not written a second time.
  buffer_.clear();
  return error;
}

void LogFileBuffer::Flush() {
  Push();
  if (fd_ >= 0) ::fsync(fd_);
}

// Returns a duplicate descriptor that the caller must sync and close, or -1 when no file is open
// or the sync was already done here.
int LogFileBuffer::PushForSync() {
  Push();
  if (fd_ < 0) return -1;
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) ::fsync(fd_);  // no descriptor to spare: sync here, not never
  return copy;
}

// Both limits are raised to at least 1, since with 0 the eviction loops would take the last
// element of an empty list. Known services are also never fewer than open files: 8 open and 5
// known become 8 and 8.
LogWriter::LogWriter(std::string logDir, LogWriterOptions options, Clock clock,
                     std::chrono::milliseconds flush_interval, LogWriterLimits limits)
    : log_dir_(std::move(logDir)),
      options_(options),
      clock_(std::move(clock)),
      flush_interval_(flush_interval),
      limits_{std::max<std::size_t>(1, limits.max_open_files),
              std::max(limits.max_known_services, std::max<std::size_t>(1, limits.max_open_files)),
              limits.max_synced_closed_files, limits.descriptors} {
  flush_thread_ = std::thread([this] { FlushLoop(); });
}

// The flush thread is joined first, then FlushAll writes what arrived after its last round, and
// finally the queued cleaning is awaited.
LogWriter::~LogWriter() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  flush_thread_.join();
  FlushAll();
  cleaner_.Wait();
}

MaybeError LogWriter::Write(const Formatable& message) {
  std::lock_guard lock(dLock_);
  const std::string name = message.Name();
  if (!IsValidServiceName(name)) {
    return Error{ErrorKind::kInvalidService,
                 "invalid service name \"" + name + "\": not one path element"};
  }
  auto found = files_.find(name);
  platform::budget::ResourceBudget::Hold held;
  if (found == files_.end()) {
    // The back of recent_ is the service written to longest ago. If it returns after being
    // forgotten, it starts with a new file.
    while (files_.size() >= limits_.max_known_services) {
      Forget(files_.find(recent_.back()));
    }
    // Room is made before the file is opened, so the limit is not exceeded even briefly.
    held = MakeRoomForOneFile();
    VLOG(6) << "creating file";
    auto [buffer, error] = LogFileBuffer::New(name, log_dir_, options_, clock_, &cleaner_);
    if (error) {
      UpdateCounts();
      return error;
    }
    // Entered only after the file exists, so a failed creation leaves no entry behind.
    found = files_.emplace(name, Known{std::move(buffer), {}, {}, false, {}}).first;
    recent_.push_front(name);
    found->second.recent_at = recent_.begin();
  } else {
    // splice moves the node without invalidating recent_at, so the stored iterator stays right.
    recent_.splice(recent_.begin(), recent_, found->second.recent_at);
    if (!found->second.buffer->IsOpen()) held = MakeRoomForOneFile();
  }
  auto [count, error] = found->second.buffer->Println(message.Format());
  if (error) LOG(ERROR) << error->Text();
  // Runs after a failed write too, because Println may have opened a file or lost the one it had.
  NoteWritten(found->second, std::move(held));
  UpdateCounts();
  return error;
}

// Enforces the limit on open files first, then the shared budget, closing the oldest file after
// each refusal to free a hold. The result is empty without a budget or when nothing is left to
// close; the caller then still writes its line.
platform::budget::ResourceBudget::Hold LogWriter::MakeRoomForOneFile() {
  while (open_.size() >= limits_.max_open_files) CloseOldest();
  if (limits_.descriptors == nullptr) return {};
  for (;;) {
    platform::budget::ResourceBudget::Hold held = limits_.descriptors->Take(1);
    if (held || open_.empty()) return held;
    CloseOldest();
  }
}

// Needs a non-empty open_. The service stays in files_, so its next line reopens the same file.
void LogWriter::CloseOldest() {
  LogFileBuffer* oldest = open_.back();
  open_.pop_back();
  Known& known = files_.find(oldest->Service())->second;
  known.listed_open = false;
  if (MaybeError error = oldest->Close()) LOG(ERROR) << error->Text();
  // The hold is given back after the descriptor is closed, so the budget does not count less than
  // is open.
  known.held.Reset();
  NoteClosed(*oldest);
}

void LogWriter::Forget(Files::iterator known) {
  LogFileBuffer& buffer = *known->second.buffer;
  if (known->second.listed_open) open_.erase(known->second.open_at);
  if (buffer.IsOpen()) {
    if (MaybeError error = buffer.Close()) LOG(ERROR) << error->Text();
    NoteClosed(buffer);
  }
  known->second.held.Reset();
  recent_.erase(known->second.recent_at);
  // Erased last, because this destroys the buffer and the iterators used above.
  files_.erase(known);
}

void LogWriter::NoteClosed(const LogFileBuffer& buffer) {
  // Synced by the next flush, off the write path.
  if (!buffer.CurrentPath().empty() && unsynced_.size() < limits_.max_synced_closed_files) {
    unsynced_.insert(buffer.CurrentPath());
  }
}

// Brings open_, listed_open and the hold in line with whether the file is open, and moves an open
// file to the front as the latest written.
void LogWriter::NoteWritten(Known& known, platform::budget::ResourceBudget::Hold held) {
  if (known.listed_open) open_.erase(known.open_at);
  // A file that stayed open keeps the hold it has; a new one is taken over only where there was
  // none.
  if (known.buffer->IsOpen() && !known.held) known.held = std::move(held);
  if (known.buffer->IsOpen() && limits_.descriptors != nullptr && !known.held) {
    // Opened past the budget for this one line: not kept open.
    if (MaybeError error = known.buffer->Close()) LOG(ERROR) << error->Text();
    NoteClosed(*known.buffer);
  }
  if (!known.buffer->IsOpen()) known.held.Reset();
  known.listed_open = known.buffer->IsOpen();
  if (known.listed_open) {
    open_.push_front(known.buffer.get());
    known.open_at = open_.begin();
  }
}

void LogWriter::UpdateCounts() {
  // Copies the sizes into atomics, which can be read without dLock_; relaxed order will do because
  // they guard no other data.
  open_files_.store(open_.size(), std::memory_order_relaxed);
  known_services_.store(files_.size(), std::memory_order_relaxed);
}

void LogWriter::FlushAll() {
  // The syncs run outside the lock: a sync of seconds of lines may take long,
  // and holding the lock would stop the writer and, behind its full queue,
  // every request that posts a line. A descriptor of its own keeps each file
  // open for its sync even when a rotation closes it meanwhile.
  // Each copy counts in the budget; with none left the file is synced in
  // place, under the lock.
  struct Copy {
    int fd;
    platform::budget::ResourceBudget::Hold held;
  };
  std::vector<Copy> copies;
  std::unordered_set<std::string> closed;
  {
    std::lock_guard lock(dLock_);
    for (LogFileBuffer* buffer : open_) {
      platform::budget::ResourceBudget::Hold held;
      if (limits_.descriptors != nullptr) {
        held = limits_.descriptors->Take(1);
        if (!held) {
          buffer->Flush();
          continue;
        }
      }
      int fd = buffer->PushForSync();
      if (fd >= 0) copies.push_back({fd, std::move(held)});
    }
    // Takes the whole set and leaves an empty one, so files closed from now on wait for the next
    // flush.
    closed.swap(unsynced_);
  }
  for (Copy& copy : copies) {
    ::fsync(copy.fd);
    ::close(copy.fd);
    copy.held.Reset();
  }
  // Files closed to make room: one descriptor at a time. One that is gone
  // (retention) has nothing left to sync.
  for (const std::string& path : closed) {
    // A read-only descriptor is enough, as fsync works on the file and not on what this descriptor
    // wrote.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

// Hands buffered lines to the system without syncing, so readers of the files can see them.
void LogWriter::PushAll() {
  std::lock_guard lock(dLock_);
  for (LogFileBuffer* buffer : open_) buffer->Push();
}

void LogWriter::FlushLoop() {
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    // Returns true at once when stopping and false after a full interval. The mutex is released
    // during FlushAll so that the destructor can set stopping_ meanwhile.
    if (stop_cv_.wait_for(lock, flush_interval_, [this] { return stopping_; })) break;
    lock.unlock();
    FlushAll();
    lock.lock();
  }
}

}  // namespace centralLogging
