/*
 * Brings up, disturbs and takes down one file system with two mounts by running an engine's shell
 * script. The constructor first takes an exclusive lock on the engine's lock file and then runs
 * the script's up; the later commands pass through Run, which turns the exit status into "" or a
 * message. After a failed set-up error_ stays set, and those commands return without starting the
 * script. TearDown runs down before it closes the lock, so a waiting instance cannot start in the
 * middle of it.
 */
#include "registry/cluster/shared_file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace cluster {
namespace {

// Runs `script command directory` (bounded by timeout(1)); its exit status
// and everything it printed.
int RunScript(const std::string& script, const std::string& command, const std::string& directory,
              std::string& output) {
  // The paths stand in single quotes, so they must not contain one; the command stays bare so that
  // "client-caches on" reaches the script as two arguments. After 300 s timeout sends SIGTERM, and
  // 10 s later SIGKILL.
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

const char* HostName(SharedFileSystem::Host host) {
  return host == SharedFileSystem::Host::kA ? "host-a" : "host-b";
}

}  // namespace

SharedFileSystem::SharedFileSystem(SharedFileSystemSettings settings)
    : settings_(std::move(settings)) {
  const Engine& engine = settings_.engine;
  // O_CLOEXEC keeps the descriptor from the script and the daemons it starts; an inherited copy
  // would hold the flock after TearDown has closed this one.
  lock_fd_ = ::open(engine.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    error_ = "cannot open the lock file " + engine.lock_file;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "another " + engine.name + " test instance held " + engine.lock_file + " too long";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  up_ = true;  // whatever the script does, its tear-down undoes it
  std::string failed = Run("up");
  if (!failed.empty()) {
    error_ = engine.name + " set-up failed: " + failed;
    return;
  }
  host_a_ = settings_.directory + "/host-a";
  host_b_ = settings_.directory + "/host-b";
}

SharedFileSystem::~SharedFileSystem() { TearDown(); }

std::string SharedFileSystem::Run(const std::string& command, std::string* output) {
  std::string text;
  int status = RunScript(settings_.engine.script, command, settings_.directory, text);
  if (output != nullptr) *output = text;
  if (status == 0) return "";
  return "`" + command + "` (exit " + std::to_string(status) + "): " + text;
}

std::string SharedFileSystem::TearDown() {
  std::string failed;
  if (up_) {
    // Cleared first, so the destructor's call after an explicit TearDown does not run down again.
    up_ = false;
    failed = Run("down");
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return failed;
}

std::string SharedFileSystem::SetClientCaches(bool on) {
  if (!ok()) return error_;
  if (!settings_.engine.has_cache_profile) {
    return settings_.engine.name + " has no client caches to switch";
  }
  return Run(std::string("client-caches ") + (on ? "on" : "off"));
}

std::string SharedFileSystem::KillClient(Host host) {
  if (!ok()) return error_;
  return Run(std::string("kill-client ") + HostName(host));
}

std::string SharedFileSystem::Remount(Host host) {
  if (!ok()) return error_;
  return Run(std::string("remount ") + HostName(host));
}

std::chrono::seconds SharedFileSystem::ReleaseTimeout() {
  std::string output;
  if (!ok() || !Run("release-timeout", &output).empty()) return std::chrono::seconds(0);
  return std::chrono::seconds(std::atoi(output.c_str()));
}

}  // namespace cluster
