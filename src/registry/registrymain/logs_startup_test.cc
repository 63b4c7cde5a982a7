// The log service in the real server binary: served on both listeners under
// the files directory, logs-dir honoured, an orderly stop leaves every
// accepted line in the files, thousands of services hold a bounded number of
// descriptors, and the server's own log lines reach their files and its own
// log service in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/http_test_client.h"
#include "platform/testing/child_process.h"

// Runs the real server as a child process, posts log lines to it over HTTP and then reads the log
// files it leaves in a temporary base directory. Most checks on files follow Stop(), because only
// an orderly end promises that accepted lines are on disk; the last test instead polls the files
// of a running server. The servers are locals of the test body and are gone before the fixture
// removes the directory.
extern char** environ;

namespace {

using platform::testing::UnusedLoopbackPort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::http::testing::HttpTestClient;
using platform::http::testing::RawConnection;

class Server {
 public:
  // `max_descriptors` > 0: the process's descriptor limit (a hand-started
  // server's is often 1,024).
  explicit Server(std::vector<std::string> args, rlim_t max_descriptors = 0) {
    // The program path comes first, as argv[0]; the caller's options follow.
    std::vector<std::string> text = {KIVO_REGISTRY_BIN};
    text.insert(text.end(), args.begin(), args.end());
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // A child inherits its limits at the moment it is spawned, so the test lowers its own limit,
    // spawns, and puts the saved one back at once. Only the soft limit moves; the hard one stays,
    // which is why raising it again needs no privilege.
    if (max_descriptors > 0) {
      rlimit lowered = saved;
      lowered.rlim_cur = max_descriptors;
      ::setrlimit(RLIMIT_NOFILE, &lowered);  // inherited by the child
    }
    pid_ = platform::testing::Spawn({.argv = text, .drop_kivo_environment = false});
    EXPECT_GT(pid_, 0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  // Descriptors the process holds now.
  int Descriptors() const {
    // Each entry in this directory is one open descriptor of the child. When it cannot be read,
    // for instance because the process is gone, the result is -1, which callers have to rule out
    // before using it as a count.
    std::error_code error;
    fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error);
    return error ? -1 : static_cast<int>(std::distance(it, fs::directory_iterator()));
  }
  ~Server() {
    // After a successful Stop() pid_ is -1 and nothing is left to kill; after one that timed out
    // it is still set, and the child is killed here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status after SIGTERM, -1 when it did not end within 30 s.
  int Stop() {
    ::kill(pid_, SIGTERM);
    // 3,000 rounds of 10 ms make up the 30 s. Death by a signal also gives -1, so a caller that
    // expects 0 accepts only a normal exit.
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
  // 300 pauses of 50 ms give at least 15 s, plus up to 1 s for each try that hangs. Only a 200
  // counts; a refused connection or another status means trying again.
  for (int i = 0; i < 300; ++i) {
    HttpTestClient client;
    if (client.Send({.url = url, .timeout = 1s}).status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string ReadAll(const fs::path& path) {
  // A file that does not exist reads as an empty string, which lets callers poll for one that is
  // yet to be created.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits up to `limit` until the file at `path` holds `needle`: the time it
// took, or nothing.
std::optional<std::chrono::milliseconds> WaitForText(const fs::path& path,
                                                     const std::string& needle,
                                                     std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The time is taken before the read, so the file is always read once more after the limit has
    // passed: with a limit of 2 s, text found by a read begun at 2.01 s still counts. The result
    // is an optional, so even 0 ms tests as true.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (ReadAll(path).find(needle) != std::string::npos) return waited;
    if (waited > limit) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

class LogsStartupTest : public ::testing::Test {
 protected:
  LogsStartupTest() {
    std::string pattern = (fs::temp_directory_path() / "kivo-logs-startup-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
  }
  ~LogsStartupTest() override {
    // The error code overload does not throw on a failed removal, which would end the program from
    // inside a destructor.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

TEST_F(LogsStartupTest, BothListenersServeTheLogServiceAndAStopKeepsEveryLine) {
  const int public_port = UnusedLoopbackPort();
  const int internal_port = UnusedLoopbackPort();
  const std::string public_url = "http://127.0.0.1:" + std::to_string(public_port);
  const std::string internal_url = "http://127.0.0.1:" + std::to_string(internal_port);
  Server server({"-listen_addr", "127.0.0.1:" + std::to_string(public_port),
                 "-internal_listen_addr", "127.0.0.1:" + std::to_string(internal_port),
                 "-base-path", base_.string(), "-log_dir", base_.string()});
  ASSERT_TRUE(WaitUntilServing(public_url + "/registry/status"));
  ASSERT_TRUE(WaitUntilServing(internal_url + "/registry/status"));
  HttpTestClient client;
  for (int i = 0; i < 100; ++i) {
    // Even numbers go to the public listener and odd ones to the internal one, all for the one
    // service, so both have to feed the same file.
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
  // Must come before the file is read: until the server has ended, accepted lines need not have
  // reached the file.
  EXPECT_EQ(server.Stop(), 0);
  std::string text = ReadAll(base_ / "files" / "central-logs" / "svc" / "svc.log");
  for (int i = 0; i < 100; ++i) {
    // The space and newline at the end keep "line-1" from being found inside "line-10".
    EXPECT_NE(text.find(" (n) line-" + std::to_string(i) + " \n"), std::string::npos) << i;
  }
}

TEST_F(LogsStartupTest, LogsDirIsJoinedUnderTheFilesDirectory) {
  const int port = UnusedLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // "/elsewhere" looks absolute but is expected beneath the files directory, as files/elsewhere,
  // and not at the root of the file system.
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

TEST_F(LogsStartupTest, ThousandsOfServicesHoldBoundedDescriptorsAndPushesStillWork) {
  // Under a limit of 512 descriptors, a descriptor per service would run out
  // long before 5,000 services, and every request would fail after it.
  constexpr int kServices = 5000;
  // Bounds the check below at `before` + 2 * 128 + 16, that is 272 more than at the start. A
  // server that begins with 20 descriptors may thus reach 292, well under the limit of 512.
  constexpr int kMaxOpenServiceFiles = 128;
  const int port = UnusedLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  Server server({"-listen_addr", "127.0.0.1:" + std::to_string(port), "-base-path", base_.string(),
                 "-log_dir", base_.string()},
                512);
  ASSERT_TRUE(WaitUntilServing(url + "/registry/status"));
  // Taken once the server answers, so its listeners and own log files are part of the baseline.
  // The next line rules out the -1 of a failed count.
  const int before = server.Descriptors();
  ASSERT_GT(before, 0);
  int peak = 0;
  RawConnection connection(port);  // one kept-alive connection, as a poster keeps
  for (int i = 0; i < kServices; ++i) {
    std::string body =
        R"({"machine_name":"n","service":"svc-)" + std::to_string(i) + R"(","content":"line"})";
    // The request is written by hand, so Content-Length must be the exact body size; a wrong one
    // would shift the start of the next request on this shared connection.
    connection.Send("POST /log HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string reply = connection.ReadReply(10s);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << i << " " << reply;
    // Samples at 0, 250 and so on to 4,750, 20 in all, with one more after the loop.
    if (i % 250 == 0) peak = std::max(peak, server.Descriptors());
  }
  HttpTestClient client;
  peak = std::max(peak, server.Descriptors());
  // The open service files, and at a flush a second descriptor of each for
  // its sync outside the writer's lock.
  EXPECT_LE(peak, before + 2 * kMaxOpenServiceFiles + 16) << "before " << before;

  const std::string image(64 * 1024, 'i');
  // "b0" is the boundary named in the Content-Type header below. Each part opens with "--b0", and
  // "--b0--" closes the body.
  const std::string body =
      "--b0\r\nContent-Disposition: form-data; name=\"vm_files\"; filename=\"t.yaml\"\r\n\r\n"
      "name: t\n\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"image_files\"; filename=\"t.img\"\r\n\r\n" +
      image + "\r\n--b0--\r\n";
  auto push = client.Send({.method = "POST",
                           .url = url + "/registry/vm?id=t&tag=v1",
                           .headers = {{"Content-Type", "multipart/form-data; boundary=b0"}},
                           .body = body});
  ASSERT_EQ(push.status, 200) << push.body;
  auto pull = client.Get(url + "/registry/pull?id=t&tag_name=v1");
  ASSERT_EQ(pull.status, 200) << pull.body;
  std::size_t at = pull.body.find("\"t.img\":\"");
  ASSERT_NE(at, std::string::npos) << pull.body;
  // 9 is the length of the text just found, quotes and colon included, so `at` now points at the
  // first character of the value. The value runs to the next quote and is appended to the server's
  // address for the download.
  at += 9;
  auto download = client.Get(url + pull.body.substr(at, pull.body.find('"', at) - at));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, image);
  EXPECT_EQ(server.Stop(), 0);
  // The first, middle and last service: 0, 2,500 and 4,999. The number of open files is bounded
  // far below 5,000, so the early ones also show that a line survives its file being closed.
  for (int i : {0, kServices / 2, kServices - 1}) {
    std::string service = "svc-" + std::to_string(i);
    EXPECT_NE(ReadAll(base_ / "files" / "central-logs" / service / (service + ".log"))
                  .find(" (n) line \n"),
              std::string::npos)
        << service;
  }
}

TEST_F(LogsStartupTest, StartUpLinesReachTheirFileAtOnceAndTheOwnLogServiceThroughTheAgent) {
  const int port = UnusedLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  Server server({"-listen_addr", "127.0.0.1:" + std::to_string(port), "-base-path", base_.string(),
                 "-log_dir", base_.string(), "-enable-central-logging"});
  ASSERT_TRUE(WaitUntilServing(url + "/registry/status"));
  // The last line start-up logs before it serves (at info level).
  const std::string line = "!! Not Using tls";
  fs::path info;
  // Looks for up to about 2 s for the link that glog keeps to its current info file. The log files
  // themselves carry a date and process id after "INFO", so only the link ends in ".INFO".
  for (int i = 0; i < 100 && info.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(base_)) {
      std::string name = entry.path().filename().string();
      if (entry.is_symlink() && name.size() > 5 && name.substr(name.size() - 5) == ".INFO") {
        info = entry.path();
      }
    }
    if (info.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(info.empty()) << "no INFO link in " << base_;
  // The server is still running, so no flush at exit can help: the line has to be written out
  // within 2 s by itself.
  auto waited = WaitForText(info, line, 2s);
  ASSERT_TRUE(waited) << ReadAll(info);
  // The agent starts 15 s after start-up and then forwards what the files
  // hold, its own log service writing it to the service "registry".
  EXPECT_TRUE(WaitForText(base_ / "files" / "central-logs" / "registry" / "registry.log",
                          "] " + line + " \n", 40s));
}

}  // namespace
