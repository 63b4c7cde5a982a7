/*
 * Writes an info line to the info file in glog's format without building a google::LogMessage.
 * InfoLine first asks ViaGlog whether glog itself must take the line; otherwise it assembles
 * prefix, text and newline in a per-thread buffer, hands them over in one Write and copies them to
 * standard error if the flags ask for it. SetInfoLineTargets supplies the destinations, which all
 * threads share.
 */
#include "platform/logging/info_line.h"

#include <glog/logging.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace platform::logging {
namespace {

// While info_file is null, every line takes the way through glog.
internal::InfoLineTargets targets;

// Longer texts go through glog, which cuts them at its own limit.
constexpr std::size_t kLongestText = 16 * 1024;

std::string_view BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// True when glog must handle the line: no target or no initialized glog, logging to standard error
// only, an overlong text, or a line picked for a backtrace.
bool ViaGlog(std::string_view text, const char* file, int line) {
  if (targets.info_file == nullptr || !google::IsGoogleLoggingInitialized() || FLAGS_logtostderr ||
      text.size() > kLongestText) {
    return true;
  }
  // The line number is compared first, so the file names are looked at only when it matches.
  if (targets.backtrace_file == nullptr || line != targets.backtrace_line) {
    return false;
  }
  // The chosen file may be given as a bare name or as the full path.
  return targets.backtrace_file == BaseName(file) ||
         targets.backtrace_file == std::string_view(file);
}

// Appends glog's prefix: "I20261218 12:39:00.615032 21513 file.cc:181] ".
// The date and time to the second are made once a second per thread, and
// the thread's id once per thread.
void AppendPrefix(std::string& out, const timeval& now, const char* file, int line) {
  struct Stamp {
    time_t second = -1;
    bool utc = false, year = false;
    char text[32] = {};
    int length = 0;
  };
  thread_local Stamp stamp;
  // The flags are part of the cache key, so changing one takes effect within the same second.
  if (now.tv_sec != stamp.second || FLAGS_log_utc_time != stamp.utc ||
      FLAGS_log_year_in_prefix != stamp.year) {
    stamp.second = now.tv_sec;
    stamp.utc = FLAGS_log_utc_time;
    stamp.year = FLAGS_log_year_in_prefix;
    std::tm parts{};
    if (stamp.utc) {
      ::gmtime_r(&stamp.second, &parts);
    } else {
      ::localtime_r(&stamp.second, &parts);
    }
    char year[8] = "";
    if (stamp.year) std::snprintf(year, sizeof year, "%04d", 1900 + parts.tm_year);
    stamp.length =
        std::snprintf(stamp.text, sizeof stamp.text, "I%s%02d%02d %02d:%02d:%02d.", year,
                      1 + parts.tm_mon, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  thread_local const std::string thread_id = [] {
    char text[16];
    int n = std::snprintf(text, sizeof text, " %5u ", static_cast<unsigned>(::gettid()));
    return std::string(text, static_cast<std::size_t>(n));
  }();
  out.append(stamp.text, static_cast<std::size_t>(stamp.length));
  char micros[6];
  // Fills from the last digit backwards, which keeps leading zeros: 32 microseconds become
  // "000032".
  for (long value = now.tv_usec, i = 5; i >= 0; --i, value /= 10)
    micros[i] = static_cast<char>('0' + value % 10);
  out.append(micros, sizeof micros);
  out += thread_id;
  out += BaseName(file);
  out += ':';
  char number[16];
  out.append(number, std::to_chars(number, number + sizeof number, line).ptr);
  out += "] ";
}

}  // namespace

void InfoLine(const char* file, int line, std::string_view text) {
  if (ViaGlog(text, file, line)) {
    google::LogMessage(file, line).stream() << text;
    return;
  }
  // Checked only on the direct path, since glog applies its own level to the lines it takes.
  if (FLAGS_minloglevel > google::GLOG_INFO) return;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // Keeps its capacity between calls, so most lines need no new allocation.
  thread_local std::string out;
  out.clear();
  if (FLAGS_log_prefix) AppendPrefix(out, now, file, line);
  out.append(text);
  // Ends the line with a newline unless the text brought one. The empty test guards back() when
  // the prefix is off and the text is empty.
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
