// Disk figures: the system command "df" first, then statfs.
#include "registry/storage_driver/disk_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/system_calls.h"

extern char** environ;

namespace storage_driver {

namespace {

// A hung file system must not hang the caller: df gets this long.
constexpr auto kDfTimeLimit = std::chrono::seconds(10);
constexpr std::size_t kDfOutputLimit = 64 * 1024;

// Runs df with the path as one argument vector element (no shell involved).
std::optional<std::string> RunDf(const std::string& path) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of df; the copy that dup2 puts on its stdout does not
  // carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A path beginning with "-" would be read as an option.
  std::string argument = !path.empty() && path[0] == '-' ? "./" + path : path;
  char* argv[] = {const_cast<char*>("df"), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "df", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  bool timed_out = false;
  // One deadline covers the whole run, so output that trickles in cannot extend it. The steady
  // clock is not moved by changes of the system time.
  auto deadline = std::chrono::steady_clock::now() + kDfTimeLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the output is still read but dropped, so df does not block on a full pipe.
    // The size is tested before the append, so the text can pass 65536 bytes by less than one
    // buffer.
    if (output.size() < kDfOutputLimit) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // Killed before the wait below, which has no time limit of its own and is needed to reap the
  // child.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::uint64_t> ParseUnsigned(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end is compared as well: 40% is refused, and
  // so is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> getValuesFromStringNoSpaces(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = std::string_view::npos;
  // A field is stored when the space after it is reached: "/dev/sda1 100 40 60 40% /data" gives
  // five fields, and /data is left out.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (start != std::string_view::npos) {
        fields.emplace_back(line.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  return fields;
}

std::optional<DiskInfo> ParseDfOutput(std::string_view output) {
  std::size_t first = output.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view second = output.substr(first + 1);
  second = second.substr(0, second.find('\n'));
  auto fields = getValuesFromStringNoSpaces(second);
  // The five are device, size, used, available and use percentage; the mount point is not among
  // them. A space in the device name or the mount point changes the count and the output is
  // refused.
  if (fields.size() != 5) return std::nullopt;
  auto total = ParseUnsigned(fields[1]);
  auto free = ParseUnsigned(fields[3]);
  if (!total || !free) return std::nullopt;
  // The figures are taken as blocks of 1024 bytes, so 100 and 60 become 102400 and 61440.
  return DiskInfo{*total * 1024, *free * 1024};
}

DiskInfo GetDiskInfo() {
  std::string path = basePath.Get();
  if (auto output = RunDf(path)) {
    if (auto info = ParseDfOutput(*output)) return *info;
  }
  struct statvfs st;
  // Reached when df could not run, ran out of time, failed or gave another shape.
  if (Calls().Statvfs(path.c_str(), &st) != 0) return DiskInfo{};
  return DiskInfo{static_cast<std::uint64_t>(st.f_blocks) * static_cast<std::uint64_t>(st.f_frsize),
                  static_cast<std::uint64_t>(st.f_bfree) * static_cast<std::uint64_t>(st.f_frsize)};
}

}  // namespace storage_driver
