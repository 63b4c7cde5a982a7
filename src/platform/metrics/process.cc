/*
 * Registers callbacks that read the process's figures afresh at each scrape, using small parsers
 * for files under /proc. The start time and the build's version and commit are instead fixed at
 * registration. A parser that cannot find its figure returns 0 rather than failing, so a scrape
 * still completes. Registration goes through MustCallback, so adding these twice to one registry
 * ends the process.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform::metrics {
namespace {

// The number after "<key>:" in /proc/self/status (kB figures stay in kB).
double StatusField(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Requiring the colon right after the key stops a key from matching a longer name that begins
    // with it.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      // strtod skips the blanks before the number and stops at the unit after it.
      return std::strtod(line.c_str() + key.size() + 1, nullptr);
    }
  }
  return 0;
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Leaves out the "." and ".." entries.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Fields 14, 15 (user and system time) and 22 (start time) of
// /proc/self/stat, in clock ticks; the name field may hold blanks, so
// counting starts after its closing parenthesis.
struct StatTimes {
  double cpu_ticks = 0;
  double start_ticks = 0;
};
StatTimes ReadStatTimes() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is the right one because the name may contain some itself, as in "42 (a)
  // b) S 1".
  std::size_t close = text.rfind(')');
  StatTimes times;
  if (close == std::string::npos) return times;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // The text after ") " begins with field 3, so numbering starts there. Fields 14 and 15 are added
  // together, and nothing past 22 is needed.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) times.cpu_ticks += std::strtod(field.c_str(), nullptr);
    if (index == 22) {
      times.start_ticks = std::strtod(field.c_str(), nullptr);
      break;
    }
  }
  return times;
}

// Boot time in seconds since the epoch ("btime" of /proc/stat).
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

}  // namespace

// Takes what follows the last dash: "1.2.3-abc" gives "abc" and "1.2.3-rc-abc" also "abc". A
// missing or trailing dash gives "unknown".
std::string CommitOfVersion(const std::string& version) {
  std::size_t dash = version.rfind('-');
  if (dash == std::string::npos || dash + 1 == version.size()) return "unknown";
  return version.substr(dash + 1);
}

void AddProcessMetrics(Registry& registry, const std::string& prefix, const BuildInfo& build) {
  // Turns ticks into seconds: at 100 ticks a second, a start 250 ticks after a boot time of 1000
  // is 1002.5.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Taken once: the process does not move in time.
  double start = BootTime() + ReadStatTimes().start_ticks / ticks;
  // With neither file readable both parts are 0, and the time of registration stands in.
  if (start <= 0) {
    start = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  }
  // Keeps a value computed now, whereas read below keeps a function and calls it at each scrape.
  // Both capture by copy because the callbacks outlive this call.
  auto one = [](double value) {
    return [value](std::vector<Sample>& out) { out.push_back({{}, value}); };
  };
  auto read = [](auto function) {
    return [function](std::vector<Sample>& out) { out.push_back({{}, function()}); };
  };
  // The status file gives this figure in kB, hence the factor.
  MustCallback(registry, {"process_resident_memory_bytes", "Resident memory size in bytes.", {}},
               Type::kGauge, read([] { return StatusField("VmRSS") * 1024; }));
  MustCallback(registry, {"process_threads", "Threads of the process.", {}}, Type::kGauge,
               read([] { return StatusField("Threads"); }));
  MustCallback(registry, {"process_open_fds", "Open file descriptors.", {}}, Type::kGauge,
               read(OpenDescriptors));
  MustCallback(registry, {"process_max_fds", "Limit of open file descriptors.", {}}, Type::kGauge,
               read([] {
                 rlimit limit{};
                 ::getrlimit(RLIMIT_NOFILE, &limit);
                 return static_cast<double>(limit.rlim_cur);
               }));
  // Both times only grow, so their sum can be a counter.
  MustCallback(registry,
               {"process_cpu_seconds_total", "User and system CPU time spent in seconds.", {}},
               Type::kCounter, read([ticks] { return ReadStatTimes().cpu_ticks / ticks; }));
  MustCallback(registry,
               {"process_start_time_seconds", "Start time of the process since the epoch.", {}},
               Type::kGauge, one(start));
  // The information is in the labels; the value is a constant 1.
  MustCallback(
      registry,
      {prefix + "_build_info", "The build's version and commit (always 1).", {"version", "commit"}},
      Type::kGauge, [build](std::vector<Sample>& out) {
        out.push_back({{build.version, build.commit}, 1});
      });
}

}  // namespace platform::metrics
