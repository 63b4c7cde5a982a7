// The levelled logger: glog, configured by the settings the program hands
// to Start (the server registers them as options: registrymain's
// logging_options.h).
//
// What each setting does under glog (applied by Start):
//   log_dir          FLAGS_log_dir: one file per severity in this directory
//                    (<program>.<host>.<user>.log.<SEVERITY>.<time>.<pid>),
//                    each holding its severity and above, with the links
//                    <program>.INFO, .WARNING, .ERROR to the current files.
//                    Empty: glog's default temporary directory. The directory
//                    must exist.
//   log_file         One file of this exact name for all severities instead
//                    of the per-severity files (no timestamp in the name).
//   logtostderr      FLAGS_logtostderr: standard error only, no files.
//   alsologtostderr  FLAGS_alsologtostderr: standard error as well as files
//                    (start-up forces it to true).
//   v                FLAGS_v: VLOG(n) messages appear when n <= v.
//   skip_headers     FLAGS_log_prefix = !skip_headers: no "I1215 12:00:00.000
//                    pid file:line]" prefix.
//   stderrthreshold  FLAGS_stderrthreshold: info, warning, error or fatal (or
//                    0-3); messages at or above it also go to standard error.
//   vmodule          pattern=N,...: google::SetVLOGLevel per pattern (glob
//                    over the source file's base name without extension).
//   log_backtrace_at file:N: a message logged at that source line is followed
//                    by a stack trace on standard error (glog has no such
//                    flag; a log sink does it).
// Every message is one line: its control bytes (line feeds, carriage
// returns and the rest; log_escape.h) are escaped in every file and on
// standard error, whatever text it carries, so a client cannot forge a line
// of the log with the text of its request. Standard error is written by
// this module in glog's format, not by glog. A fatal message flushes every
// log file and ends the process with status 255 (glog's default would
// abort). Standard error is written in blocks,
// at most 50 ms behind; warnings and worse are flushed at once. Info lines
// reach the info file in batches (batched_log_file.h), within glog's own
// buffering of that file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform::logging {

// Severities in glog's numbering.
enum Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

struct Options {
  std::string log_dir;
  std::string log_file;
  bool logtostderr = false;
  bool alsologtostderr = true;
  int v = 0;
  bool skip_headers = false;
  Severity stderrthreshold = kError;
  std::string vmodule;           // as ParseVmodule reads it; one it refuses sets no level
  std::string log_backtrace_at;  // as ParseTraceLocation reads it; one it refuses is none
};

// Applies the options to glog and initialises it (once per process: later
// calls change nothing).
void Start(const std::string& program_name, const Options& options);
// Writes out at once what standard error holds (it is written in blocks):
// for a program about to be watched, such as a server about to serve.
void FlushStandardError();

// Option texts: "info"/"warning"/"error"/"fatal" in any case, or 0-3.
bool ParseSeverity(const std::string& text, Severity* out);
// "info", "warning", "error", "fatal"; the number for any other value.
std::string SeverityName(int severity);
// "pattern=N,pattern=N"; empty gives no entries.
bool ParseVmodule(const std::string& text, std::vector<std::pair<std::string, int>>* out);
// "file:N" with N > 0; empty means none.
bool ParseTraceLocation(const std::string& text, std::string* file, int* line);
// A decimal 32-bit number with an optional sign (a leading 0 reads as
// octal, as the option set's integers do): the verbosity level and the
// levels of vmodule.
bool ParseLevel(const std::string& text, int* out);

}  // namespace platform::logging
