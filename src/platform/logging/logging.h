// The levelled logger: glog, configured from options registered into the
// program's option set so they are parsed, listed and taken from the ini
// file and the environment like every other option.
//
// What each option does under glog (applied by Start):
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

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/flag/flag.h"

namespace platform::logging {

// Severities in glog's numbering.
enum Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

struct Options {
  flag::Setting<std::string> log_dir;
  flag::Setting<std::string> log_file;
  flag::Setting<bool> logtostderr;
  flag::Setting<bool> alsologtostderr;
  flag::Setting<std::int64_t> v;
  flag::Setting<bool> skip_headers;
  flag::Setting<std::int64_t> stderrthreshold;  // a Severity
  flag::Setting<std::string> vmodule;
  flag::Setting<std::string> log_backtrace_at;
};

void RegisterFlags(flag::FlagSet& set, Options& options);
// The process-wide options, registered into `set` (normally CommandLine()).
Options& ProcessOptions();
void RegisterFlags(flag::FlagSet& set);

// Applies the options to glog and initialises it (once per process).
void Start(const std::string& program_name, const Options& options);
void Start(const std::string& program_name);
// Writes out at once what standard error holds (it is written in blocks):
// for a program about to be watched, such as a server about to serve.
void FlushStandardError();

// Option texts: "info"/"warning"/"error"/"fatal" in any case, or 0-3.
bool ParseSeverity(const std::string& text, Severity* out);
// "pattern=N,pattern=N"; empty gives no entries.
bool ParseVmodule(const std::string& text, std::vector<std::pair<std::string, int>>* out);
// "file:N" with N > 0; empty means none.
bool ParseTraceLocation(const std::string& text, std::string* file, int* line);

}  // namespace platform::logging
