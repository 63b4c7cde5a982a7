/*
 * Starts a registry server as a child process on two loopback ports and follows it until it has
 * ended. The constructor only spawns it, so a test calls Serving() before sending requests. pid_
 * is the shared state: it is positive while there is a child to signal or reap, and both Serving()
 * and Kill() set it to -1 once the child is gone.
 */
#include "registry/cluster/registry_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/testing/http_test_client.h"
#include "platform/testing/child_process.h"

namespace cluster {

using namespace std::chrono_literals;
using platform::http::testing::ClientRequest;
using platform::http::testing::HttpTestClient;
using platform::testing::UnusedLoopbackPort;

RegistryProcess::RegistryProcess(RegistryProcessSettings settings)
    : public_port_(UnusedLoopbackPort()), internal_port_(UnusedLoopbackPort()) {
  std::error_code ec;
  std::filesystem::create_directories(settings.log_dir, ec);
  // The port in the name keeps the outputs of servers that share a log_dir apart.
  output_file_ = settings.log_dir + "/server-" + std::to_string(public_port_) + ".out";
  std::vector<std::string> args = {settings.binary,
                                   "-listen_addr",
                                   "127.0.0.1:" + std::to_string(public_port_),
                                   "-internal_listen_addr",
                                   "127.0.0.1:" + std::to_string(internal_port_),
                                   "-base-path",
                                   settings.base_path,
                                   "-log_dir",
                                   settings.log_dir};
  args.insert(args.end(), settings.extra_args.begin(), settings.extra_args.end());
  pid_ = platform::testing::Spawn({.argv = args, .output = output_file_});
}

RegistryProcess::~RegistryProcess() { Kill(SIGKILL); }

// Any nonzero status will do from the public listener, while the internal one must answer 200. The
// limit is checked between rounds, so requests already under way, with 2 seconds each, can run
// past it.
bool RegistryProcess::Serving(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  HttpTestClient client;
  bool public_up = false;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (!public_up) {
      public_up =
          client.Send(ClientRequest{.url = PublicUrl("/registry/status"), .timeout = 2s}).status !=
          0;
    }
    if (public_up &&
        client.Send(ClientRequest{.url = InternalUrl("/registry/status"), .timeout = 2s}).status ==
            200) {
      return true;
    }
    // Notices a server that exited during start-up without waiting out the limit. This call also
    // reaps it, so pid_ must be dropped: the system may give the number to another process, which
    // Kill would then signal.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void RegistryProcess::Kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // waitpid gives 0 while the child still runs; its pid or an error ends the loop.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::string RegistryProcess::Output() const {
  std::ifstream in(output_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RegistryProcess::PublicUrl(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(public_port_) + target;
}

std::string RegistryProcess::InternalUrl(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(internal_port_) + target;
}

}  // namespace cluster
