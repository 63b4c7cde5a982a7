// glog's prefix of a line, "I20261218 12:39:00.615032 21513 file.cc:181] "
// (the year only with FLAGS_log_year_in_prefix; UTC with
// FLAGS_log_utc_time), for the lines this module writes without glog. The
// date and time to the second are made once a second per thread, and the
// thread's id once per thread. Internal to the logging module.
#pragma once

#include <sys/time.h>

#include <string>
#include <string_view>

namespace platform::logging::internal {

// `severity`: glog's letter (I, W, E or F); `file`: a path or base name.
void AppendLinePrefix(std::string& out, char severity, const timeval& now, const char* file,
                      int line);

std::string_view BaseName(const char* path);

}  // namespace platform::logging::internal
