#include "platform/logging/logging.h"

#include <execinfo.h>
#include <glog/logging.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/convert/convert.h"
#include "platform/logging/batched_log_file.h"
#include "platform/logging/info_line.h"
#include "platform/logging/line_prefix.h"
#include "platform/logging/log_escape.h"

namespace platform::logging {
namespace {

const char* const kSeverityNames[] = {"info", "warning", "error", "fatal"};

// Writes a stack trace after every message logged at one source line.
class BacktraceSink : public google::LogSink {
 public:
  BacktraceSink(std::string file, int line) : file_(std::move(file)), line_(line) {}
  void send(google::LogSeverity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime&, const char*, size_t) override {
    if (line != line_ || (file_ != base_filename && file_ != full_filename)) return;
    std::fflush(stderr);  // the message itself first
    void* frames[64];
    int count = backtrace(frames, 64);
    static const char kHeader[] = "stack trace:\n";
    if (write(STDERR_FILENO, kHeader, sizeof kHeader - 1) < 0) return;
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }

 private:
  std::string file_;
  int line_;
};

// Standard error, written by this sink rather than by glog so that each
// message is escaped (log_escape.h) as in the files, in the same bytes glog
// writes. In blocks: unbuffered, every message would be a system call made
// under glog's lock, which busy threads then queue for. A thread flushes
// within kStderrDelay of a message; a warning or worse is flushed before
// its LOG statement returns, and a fatal one by FlushAndExit.
class StderrWriter : public google::LogSink {
 public:
  static constexpr auto kStderrDelay = std::chrono::milliseconds(50);

  // Messages at or above `threshold` are written, or all of them.
  StderrWriter(bool all, int threshold) : all_(all), threshold_(threshold) {
    static char buffer[64 * 1024];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::thread([this] { Run(); }).detach();  // lives for the process, as the sink
  }
  bool Writes(google::LogSeverity severity) const { return all_ || severity >= threshold_; }
  void send(google::LogSeverity severity, const char* full_filename, const char*, int line,
            const google::LogMessageTime& time, const char* message, size_t length) override {
    if (!Writes(severity)) return;
    thread_local std::string out;
    out.clear();
    if (FLAGS_log_prefix) {
      timeval now{time.timestamp(), time.usec()};
      internal::AppendLinePrefix(out, google::GetLogSeverityName(severity)[0], now, full_filename,
                                 line);
    }
    AppendEscaped(out, std::string_view(message, length));
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    if (severity >= google::GLOG_WARNING) urgent_here_ = true;
    Written();
  }
  // Something was written to standard error (an info line; see InfoLine).
  void Written() {
    if (!pending_.exchange(true)) {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
  }
  // After glog's lock is released.
  void WaitTillSent() override {
    if (!urgent_here_) return;
    urgent_here_ = false;
    std::fflush(stderr);
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_.load(); });
      }
      std::this_thread::sleep_for(kStderrDelay);  // gathers a block
      pending_.store(false);
      std::fflush(stderr);
    }
  }

  const bool all_;
  const int threshold_;
  static thread_local bool urgent_here_;
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};
thread_local bool StderrWriter::urgent_here_ = false;

// A log file of glog's that gets every message escaped (log_escape.h): a
// message is one line, whatever text it carries.
class EscapedLogFile : public google::base::Logger {
 public:
  // `file` outlives this logger.
  explicit EscapedLogFile(google::base::Logger* file) : file_(file) {}
  void Write(bool force_flush, time_t timestamp, const char* message, size_t length) override {
    std::string_view line(message, length);
    const bool ended = !line.empty() && line.back() == '\n';
    if (ended) line.remove_suffix(1);
    if (!NeedsEscaping(line)) {
      file_->Write(force_flush, timestamp, message, length);
      return;
    }
    thread_local std::string escaped;
    escaped.clear();
    AppendEscaped(escaped, line);
    if (ended) escaped += '\n';
    file_->Write(force_flush, timestamp, escaped.data(), escaped.size());
  }
  void Flush() override { file_->Flush(); }
  google::uint32 LogSize() override { return file_->LogSize(); }

 private:
  google::base::Logger* const file_;
};

// The GNU attribute, unlike [[noreturn]], is part of the type glog asks for.
__attribute__((noreturn)) void FlushAndExit() {
  google::FlushLogFiles(google::GLOG_INFO);
  std::fflush(stderr);
  // _exit: other threads may hold locks that exit handlers would need.
  _exit(255);
}

}  // namespace

bool ParseLevel(const std::string& text, int* out) {
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
  std::int64_t value = 0;
  if (platform::convert::ParseInt64(text, &value) != platform::convert::NumError::kNone ||
      value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

bool ParseSeverity(const std::string& text, Severity* out) {
  std::string lowered;
  for (char c : text) lowered += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  for (int i = kInfo; i <= kFatal; ++i) {
    if (lowered == kSeverityNames[i] || lowered == std::to_string(i)) {
      *out = static_cast<Severity>(i);
      return true;
    }
  }
  return false;
}

std::string SeverityName(int severity) {
  return severity >= kInfo && severity <= kFatal ? kSeverityNames[severity]
                                                 : std::to_string(severity);
}

bool ParseVmodule(const std::string& text, std::vector<std::pair<std::string, int>>* out) {
  out->clear();
  if (text.empty()) return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    std::size_t eq = item.find('=');
    int level = 0;
    if (eq == std::string::npos || eq == 0 || !ParseLevel(item.substr(eq + 1), &level)) {
      return false;
    }
    out->emplace_back(item.substr(0, eq), level);
    start = end + 1;
  }
  return true;
}

bool ParseTraceLocation(const std::string& text, std::string* file, int* line) {
  file->clear();
  *line = 0;
  if (text.empty()) return true;
  std::size_t colon = text.rfind(':');
  int number = 0;
  if (colon == std::string::npos || colon == 0 || !ParseLevel(text.substr(colon + 1), &number) ||
      number <= 0) {
    return false;
  }
  *file = text.substr(0, colon);
  *line = number;
  return true;
}

void Start(const std::string& program_name, const Options& options) {
  static std::once_flag started;
  std::call_once(started, [&] {
    FLAGS_log_dir = options.log_dir;
    FLAGS_v = options.v;
    FLAGS_log_prefix = !options.skip_headers;
    // Standard error is this module's (StderrWriter), never glog's own, so
    // that its lines are escaped too: glog writes files only, or none.
    const bool stderr_only = options.logtostderr;
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    // Lines are stamped with local time. Without TZ the C library checks
    // /etc/localtime again for every line; naming the zone once (when the
    // environment names none) keeps that stat off every logged request.
    ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
    // glog keeps the pointer, not a copy.
    static const std::string* kept_name = new std::string(program_name);
    google::InitGoogleLogging(kept_name->c_str());
    google::InstallFailureFunction(&FlushAndExit);
    static StderrWriter* stderr_writer =
        new StderrWriter(stderr_only || options.alsologtostderr, options.stderrthreshold);
    google::AddLogSink(stderr_writer);  // lives for the process

    const std::string& log_file = options.log_file;
    if (stderr_only) {
      for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
        google::SetLogDestination(severity, "");
      }
    } else if (!log_file.empty()) {
      FLAGS_timestamp_in_logfile_name = false;
      google::SetLogDestination(google::GLOG_INFO, log_file.c_str());
      for (auto severity : {google::GLOG_WARNING, google::GLOG_ERROR, google::GLOG_FATAL}) {
        google::SetLogDestination(severity, "");
      }
    }
    // Info lines reach their file in batches (see batched_log_file.h); glog
    // keeps the loggers for the process. A program that ends by returning
    // or exit() hands on what waits, as the C library writes out glog's own
    // buffered file then (the server's stop and fatal messages flush first).
    static BatchedLogFile* batched = new BatchedLogFile(google::base::GetLogger(google::GLOG_INFO));
    google::base::SetLogger(google::GLOG_INFO, new EscapedLogFile(batched));
    for (auto severity : {google::GLOG_WARNING, google::GLOG_ERROR, google::GLOG_FATAL}) {
      google::base::SetLogger(severity, new EscapedLogFile(google::base::GetLogger(severity)));
    }
    std::atexit([] { batched->Flush(); });
    std::vector<std::pair<std::string, int>> modules;
    if (ParseVmodule(options.vmodule, &modules)) {
      for (const auto& [pattern, level] : modules) google::SetVLOGLevel(pattern.c_str(), level);
    }
    static std::string file;
    int line = 0;
    if (ParseTraceLocation(options.log_backtrace_at, &file, &line) && line > 0) {
      google::AddLogSink(new BacktraceSink(file, line));  // lives for the process
    }
    internal::SetInfoLineTargets({
        .info_file = stderr_only ? nullptr : batched,  // escapes its lines itself
        .info_to_stderr = stderr_writer->Writes(google::GLOG_INFO),
        .stderr_written = [] { stderr_writer->Written(); },
        .backtrace_file = line > 0 ? file.c_str() : nullptr,
        .backtrace_line = line,
    });
  });
}

void FlushStandardError() { std::fflush(stderr); }

}  // namespace platform::logging
