#include "registry/cluster/registry_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/testing/http_test_client.h"

extern char** environ;

namespace cluster {

using namespace std::chrono_literals;
using platform::http::testing::ClientRequest;
using platform::http::testing::HttpTestClient;

int UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

RegistryProcess::RegistryProcess(RegistryProcessSettings settings)
    : public_port_(UnusedLoopbackPort()), internal_port_(UnusedLoopbackPort()) {
  std::error_code ec;
  std::filesystem::create_directories(settings.log_dir, ec);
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's own KIVO_ variables stay out of the server.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("KIVO_", 0) != 0) env_text.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

RegistryProcess::~RegistryProcess() { Kill(SIGKILL); }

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
