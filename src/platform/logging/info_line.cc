#include "platform/logging/info_line.h"

#include <glog/logging.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace platform::logging {
namespace {

internal::InfoLineTargets targets;

// Longer texts go through glog, which cuts them at its own limit.
constexpr std::size_t kLongestText = 16 * 1024;

pid_t ThisThreadId() {
  thread_local const pid_t id = ::gettid();
  return id;
}

std::string_view BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool ViaGlog(std::string_view text, const char* file, int line) {
  if (targets.info_file == nullptr || !google::IsGoogleLoggingInitialized() || FLAGS_logtostderr ||
      text.size() > kLongestText) {
    return true;
  }
  if (targets.backtrace_file == nullptr || line != targets.backtrace_line) {
    return false;
  }
  return targets.backtrace_file == BaseName(file) ||
         targets.backtrace_file == std::string_view(file);
}

// Appends glog's prefix: "I20261218 12:39:00.615032 21513 file.cc:181] ".
void AppendPrefix(std::string& out, const timeval& now, const char* file, int line) {
  std::tm parts{};
  time_t seconds = now.tv_sec;
  if (FLAGS_log_utc_time) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  char stamp[64];
  int n;
  if (FLAGS_log_year_in_prefix) {
    n = std::snprintf(stamp, sizeof stamp, "I%04d%02d%02d %02d:%02d:%02d.%06ld %5u ",
                      1900 + parts.tm_year, 1 + parts.tm_mon, parts.tm_mday, parts.tm_hour,
                      parts.tm_min, parts.tm_sec, static_cast<long>(now.tv_usec),
                      static_cast<unsigned>(ThisThreadId()));
  } else {
    n = std::snprintf(stamp, sizeof stamp, "I%02d%02d %02d:%02d:%02d.%06ld %5u ", 1 + parts.tm_mon,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                      static_cast<long>(now.tv_usec), static_cast<unsigned>(ThisThreadId()));
  }
  out.append(stamp, static_cast<std::size_t>(n));
  out.append(BaseName(file));
  out += ':';
  out += std::to_string(line);
  out += "] ";
}

}  // namespace

void InfoLine(const char* file, int line, std::string_view text) {
  if (ViaGlog(text, file, line)) {
    google::LogMessage(file, line).stream() << text;
    return;
  }
  if (FLAGS_minloglevel > google::GLOG_INFO) return;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  thread_local std::string out;
  out.clear();
  if (FLAGS_log_prefix) AppendPrefix(out, now, file, line);
  out.append(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  // As glog: the info file (buffered, not flushed for an info line), then
  // standard error when the options ask for info lines there.
  targets.info_file->Write(false, now.tv_sec, out.data(), out.size());
  if (FLAGS_alsologtostderr || FLAGS_stderrthreshold <= google::GLOG_INFO) {
    std::fwrite(out.data(), 1, out.size(), stderr);
    if (targets.stderr_written != nullptr) targets.stderr_written();
  }
}

namespace internal {
void SetInfoLineTargets(const InfoLineTargets& new_targets) { targets = new_targets; }
}  // namespace internal

}  // namespace platform::logging
