// The levelled logger's settings (platform/logging) as options of the
// server: registered into its option set so they are parsed, listed and
// taken from the ini file and the environment like every other option, and
// handed to platform::logging::Start as plain values.
#pragma once

#include <cstdint>
#include <string>

#include "common/utils/flag/flag_set.h"
#include "platform/logging/logging.h"

namespace registrymain {

struct LoggingSettings {
  flag::Setting<std::string> log_dir;
  flag::Setting<std::string> log_file;
  flag::Setting<bool> logtostderr;
  flag::Setting<bool> alsologtostderr;
  flag::Setting<std::int64_t> v;
  flag::Setting<bool> skip_headers;
  flag::Setting<std::int64_t> stderrthreshold;  // a platform::logging::Severity
  flag::Setting<std::string> vmodule;
  flag::Setting<std::string> log_backtrace_at;
};

// Registers log_dir, log_file, logtostderr, alsologtostderr, v,
// skip_headers, stderrthreshold, vmodule and log_backtrace_at. v takes a
// decimal 32-bit level, stderrthreshold a severity name or 0-3, vmodule and
// log_backtrace_at only texts their parsers accept; a refused text leaves
// the value as it was.
void RegisterLoggingOptions(flag::FlagSet& set, LoggingSettings& settings);

// The server's own settings (registered into CommandLine() by
// RegisterAllOptions); they live for the process.
LoggingSettings& ProcessLoggingSettings();

// The values as they stand, for Start.
platform::logging::Options LoggingOptionsOf(const LoggingSettings& settings);

}  // namespace registrymain
