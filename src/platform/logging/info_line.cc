#include "platform/logging/info_line.h"

#include <glog/logging.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/logging/line_prefix.h"
#include "platform/logging/log_escape.h"

namespace platform::logging {
namespace {

// While info_file is null, every line takes the way through glog.
internal::InfoLineTargets targets;

// Longer texts go through glog, which cuts them at its own limit.
constexpr std::size_t kLongestText = 16 * 1024;

bool ViaGlog(std::string_view text, const char* file, int line) {
  if (targets.info_file == nullptr || !google::IsGoogleLoggingInitialized() ||
      text.size() > kLongestText) {
    return true;
  }
  if (targets.backtrace_file == nullptr || line != targets.backtrace_line) {
    return false;
  }
  return targets.backtrace_file == internal::BaseName(file) ||
         targets.backtrace_file == std::string_view(file);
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
  if (FLAGS_log_prefix) internal::AppendLinePrefix(out, 'I', now, file, line);
  // As the log's writers escape every message (see logging.cc).
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  AppendEscaped(out, text);
  out += '\n';
  // As glog: the info file (buffered, not flushed for an info line), then
  // standard error when the options ask for info lines there.
  targets.info_file->Write(false, now.tv_sec, out.data(), out.size());
  if (targets.info_to_stderr) {
    std::fwrite(out.data(), 1, out.size(), stderr);
    if (targets.stderr_written != nullptr) targets.stderr_written();
  }
}

namespace internal {
void SetInfoLineTargets(const InfoLineTargets& new_targets) { targets = new_targets; }
}  // namespace internal

}  // namespace platform::logging
