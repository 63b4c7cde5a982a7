// The log service in the real server binary: served on both listeners under
// the files directory, logs-dir honoured, and an orderly stop leaves every
// accepted line in the files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/http_test_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::http::testing::HttpTestClient;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

class Server {
 public:
  explicit Server(std::vector<std::string> args) {
    std::vector<std::string> text = {KIVO_REGISTRY_BIN};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& each : text) argv.push_back(each.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status after SIGTERM, -1 when it did not end within 30 s.
  int Stop() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

bool WaitUntilServing(const std::string& url) {
  for (int i = 0; i < 300; ++i) {
    HttpTestClient client;
    if (client.Send({.url = url, .timeout = 1s}).status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LogsStartupTest : public ::testing::Test {
 protected:
  LogsStartupTest() {
    std::string pattern = (fs::temp_directory_path() / "kivo-logs-startup-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
  }
  ~LogsStartupTest() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

TEST_F(LogsStartupTest, BothListenersServeTheLogServiceAndAStopKeepsEveryLine) {
  const int public_port = FreePort();
  const int internal_port = FreePort();
  const std::string public_url = "http://127.0.0.1:" + std::to_string(public_port);
  const std::string internal_url = "http://127.0.0.1:" + std::to_string(internal_port);
  Server server({"-listen_addr", "127.0.0.1:" + std::to_string(public_port),
                 "-internal_listen_addr", "127.0.0.1:" + std::to_string(internal_port),
                 "-base-path", base_.string(), "-log_dir", base_.string()});
  ASSERT_TRUE(WaitUntilServing(public_url + "/registry/status"));
  ASSERT_TRUE(WaitUntilServing(internal_url + "/registry/status"));
  HttpTestClient client;
  for (int i = 0; i < 100; ++i) {
    const std::string& url = i % 2 ? internal_url : public_url;
    auto reply = client.Send({.method = "POST",
                              .url = url + "/log",
                              .body = R"({"machine_name":"n","service":"svc","content":"line-)" +
                                      std::to_string(i) + R"("})"});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  for (const std::string& url : {public_url, internal_url}) {
    auto list = client.Get(url + "/log");
    EXPECT_EQ(list.body, "{\"status\":\"OK\",\"body\":[\"svc\"],\"message\":\"\"}\n") << url;
  }
  EXPECT_EQ(server.Stop(), 0);
  std::string text = ReadAll(base_ / "files" / "central-logs" / "svc" / "svc.log");
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(text.find(" (n) line-" + std::to_string(i) + " \n"), std::string::npos) << i;
  }
}

TEST_F(LogsStartupTest, LogsDirIsJoinedUnderTheFilesDirectory) {
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  Server server({"-listen_addr", "127.0.0.1:" + std::to_string(port), "-base-path", base_.string(),
                 "-log_dir", base_.string(), "-logs-dir", "/elsewhere"});
  ASSERT_TRUE(WaitUntilServing(url + "/registry/status"));
  HttpTestClient client;
  ASSERT_EQ(
      client.Send({.method = "POST", .url = url + "/log/event", .body = R"({"k":"v"})"}).status,
      200);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(ReadAll(base_ / "files" / "elsewhere" / "event" / "event.log").find("{\"k\":\"v\"}\n"),
            std::string::npos);
}

}  // namespace
