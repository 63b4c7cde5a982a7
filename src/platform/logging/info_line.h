// An info line for a path taken once per request (a download logs the path
// it serves). It is the line LOG(INFO) << text would write at the caller,
// byte for byte, to the same places (the info file and standard error), but
// written without glog's process-wide lock and without asking the kernel
// for the thread's id, which glog does for every line: on a server answering
// tens of thousands of small requests a second both showed in the profile.
// The line goes through glog itself whenever that is what makes it right:
// before Start, when the log goes to standard error only, at the location
// of log_backtrace_at, and for texts over 16 KiB (glog cuts long ones).
// Below the minimum level it is dropped, as glog drops it. Its control
// bytes are escaped (log_escape.h), as in every line of the log.
#pragma once

#include <string_view>

namespace google::base {
class Logger;
}

namespace platform::logging {

// `file` and `line`: the caller's __FILE__ and __LINE__, as LOG(INFO) takes.
void InfoLine(const char* file, int line, std::string_view text);

namespace internal {

// Where InfoLine writes; Start sets them once, before anything logs.
struct InfoLineTargets {
  // The info file's logger (what glog writes an info line to); none when
  // the log goes to standard error only.
  google::base::Logger* info_file = nullptr;
  // Whether info lines go to standard error too, and what to call after
  // one was written there (it is written out in blocks; see logging.h).
  bool info_to_stderr = false;
  void (*stderr_written)() = nullptr;
  // log_backtrace_at's location, if any: lines from there go through glog.
  const char* backtrace_file = nullptr;
  int backtrace_line = 0;
};
void SetInfoLineTargets(const InfoLineTargets& targets);

}  // namespace internal
}  // namespace platform::logging
