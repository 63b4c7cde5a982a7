// Helpers for tests that run programs of their own (the server, regtool):
// a free loopback port to give one, and a start with its output in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::testing {

// A loopback TCP port nobody listens on right now.
int UnusedLoopbackPort();

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: the program's path
  // Standard output and error go to this file (created or truncated);
  // empty: /dev/null. Standard input is /dev/null.
  std::string output;
  // The test's own KIVO_ variables stay out of the child's environment.
  bool drop_kivo_environment = true;
};

// Starts the program; its process id, or -1 when it could not be started.
pid_t Spawn(const SpawnOptions& options);

// Waits up to `grace` for the child to end, then kills it with SIGKILL;
// either way it is reaped when this returns.
void AwaitOrKill(pid_t pid, std::chrono::milliseconds grace);

}  // namespace platform::testing
