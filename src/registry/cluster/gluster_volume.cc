/*
 * Brings a GlusterFS volume up and down by running a shell script while holding an exclusive file
 * lock. The constructor takes the lock first and then runs `up`; a failure at either step is kept
 * as text in error_, which ok() tests. TearDown goes the other way, script first and lock last,
 * and the destructor relies on it.
 */
#include "registry/cluster/gluster_volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace cluster {
namespace {

// Runs `script command directory` (bounded by timeout(1)); its exit status
// and everything it printed.
int RunScript(const std::string& script, const std::string& command, const std::string& directory,
              std::string& output) {
  // timeout sends TERM after 300 seconds and KILL 10 seconds later. `command` stays unquoted so
  // that "client-caches on" reaches the script as two arguments.
  std::string line =
      "timeout -k 10 300 bash '" + script + "' " + command + " '" + directory + "' 2>&1 </dev/null";
  output.clear();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) {
    output = "cannot run " + script;
    return -1;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

GlusterVolume::GlusterVolume(GlusterVolumeSettings settings) : settings_(std::move(settings)) {
  lock_fd_ = ::open(settings_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    error_ = "cannot open the lock file " + settings_.lock_file;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  // Polled, because a blocking flock could wait past the deadline. After giving up, up_ is still
  // false, so TearDown closes the descriptor without running the script.
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "another GlusterFS test volume held " + settings_.lock_file + " too long";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string output;
  int status = RunScript(settings_.script, "up", settings_.directory, output);
  up_ = true;  // whatever the script did, its tear-down undoes it
  if (status != 0) {
    error_ = "GlusterFS volume set-up failed (exit " + std::to_string(status) + "): " + output;
    return;
  }
  host_a_ = settings_.directory + "/host-a";
  host_b_ = settings_.directory + "/host-b";
}

std::string GlusterVolume::TearDown() {
  std::string output;
  if (up_) {
    // Cleared first, so the destructor does not run `down` again after an explicit TearDown.
    up_ = false;
    if (RunScript(settings_.script, "down", settings_.directory, output) == 0) output.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return output;
}

std::string GlusterVolume::SetClientCaches(bool on) {
  if (!ok()) return error_;
  std::string output;
  if (RunScript(settings_.script, std::string("client-caches ") + (on ? "on" : "off"),
                settings_.directory, output) == 0) {
    return "";
  }
  return "setting the client caches failed: " + output;
}

GlusterVolume::~GlusterVolume() { TearDown(); }

}  // namespace cluster
