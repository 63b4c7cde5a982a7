// Figures of the running process, read from /proc at each scrape: resident
// memory, threads, open and allowed descriptors, CPU time, start time; and
// the build's version and commit as an info family.
#pragma once

#include <string>

#include "platform/metrics/metrics.h"

namespace platform::metrics {

struct BuildInfo {
  std::string version;  // "major.minor.patch-commit"
  std::string commit;   // "unknown" when the build did not know it
};

// The commit part of a version "major.minor.patch-commit", or "unknown".
std::string CommitOfVersion(const std::string& version);

// Adds process_resident_memory_bytes, process_threads, process_open_fds,
// process_max_fds, process_cpu_seconds_total, process_start_time_seconds
// and <prefix>_build_info{version,commit} (always 1) to `registry`.
void AddProcessMetrics(Registry& registry, const std::string& prefix, const BuildInfo& build);

}  // namespace platform::metrics
