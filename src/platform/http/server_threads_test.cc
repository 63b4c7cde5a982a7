// The server's threads stay under its worker cap whatever clients do:
// thousands of TLS connections that never finish their handshake and HTTP/2
// connections full of streams whose handlers wait for bodies that never
// come. Over the cap a request is refused at once, and served again as soon
// as workers are free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"
#include "platform/http/testing/tls_test_client.h"
#include "platform/http/tls_context.h"

extern char** environ;

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClientRequest;
using testing::RawConnection;
using testing::ThreadCount;

// Raises the descriptor limit as far as the hard limit allows; returns it.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The HTTP/2 client script, started with pipes on its standard input and
// output; closing its input makes it close its connections and end.
class HoldingClient {
 public:
  explicit HoldingClient(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HoldingClient() {
    Release();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Its one line of output, once every stream was sent and answered or not.
  std::string ReadLine() {
    std::string line;
    char c;
    while (output_ >= 0 && ::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void Release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

class ServerThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new std::string(testing::MakeTestCertificates()); }
  static void TearDownTestSuite() {
    std::string ignored;
    if (!certs_->empty()) testing::RunCommand("rm -rf " + *certs_, ignored);
    delete certs_;
  }
  void SetUp() override { ASSERT_FALSE(certs_->empty()) << "cannot make test certificates"; }

  // A TLS server with a small worker pool and its counters.
  std::unique_ptr<testing::TestServer> Start(Handler handler) {
    TlsSettings settings;
    settings.certificate_file = *certs_ + "/server.pem";
    settings.key_file = *certs_ + "/server.key";
    settings.handshake_timeout = 60s;  // bare connections stay for the whole test
    auto tls = TlsContext::Create(settings);
    EXPECT_FALSE(tls.error) << tls.error->text;
    ServerOptions options;
    options.tls = tls.context;
    options.max_workers = kWorkers;
    options.max_queued_requests = 64;
    options.max_connections = 6000;
    options.stats = stats_;
    auto server = std::make_unique<testing::TestServer>(std::move(handler), options);
    EXPECT_TRUE(server->ok());
    url_ = "https://127.0.0.1:" + std::to_string(server->port()) + "/fresh";
    client_.ca_file = *certs_ + "/ca.pem";
    return server;
  }
  int Fresh() { return testing::SendTls(ClientRequest{.url = url_}, client_).status; }
  static HoldingClient Hold(int port, int connections, int streams, const char* method,
                            const char* path) {
    return HoldingClient({"/usr/bin/python3", KIVO_H2_HOLD_STREAMS, std::to_string(port),
                          std::to_string(connections), std::to_string(streams), method, path});
  }

  static constexpr std::size_t kWorkers = 16;
  static std::string* certs_;
  std::shared_ptr<ConnectionStats> stats_ = std::make_shared<ConnectionStats>();
  std::string url_;
  testing::TlsClientOptions client_;
};
std::string* ServerThreads::certs_ = nullptr;

TEST_F(ServerThreads, StayUnderTheCapWithIdleTlsAndHeldHttp2Streams) {
  constexpr int kBareConnections = 2000;
  constexpr int kHttp2Connections = 50;
  if (RaiseDescriptorLimit() < 2 * kBareConnections + 1000) GTEST_SKIP() << "descriptor limit";
  // "/hold" waits for a request body, as an upload does.
  auto server = Start([](ResponseWriter& writer, Request& request) {
    if (request.path == "/hold") {
      char buffer[4096];
      std::error_code error;
      while (request.body->Read(buffer, sizeof buffer, error) > 0) {
      }
    }
    writer.Write("ok");
  });
  ASSERT_EQ(Fresh(), 200);
  int before = ThreadCount();

  std::vector<std::unique_ptr<RawConnection>> bare;
  for (int i = 0; i < kBareConnections; ++i) {
    bare.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(bare.back()->connected()) << i;
  }
  HoldingClient holder = Hold(server->port(), kHttp2Connections, 100, "POST", "/hold");
  std::string report = holder.ReadLine();
  ASSERT_EQ(report.rfind("ready", 0), 0u) << report;

  EXPECT_EQ(stats_->open_tls_handshaking.load(), kBareConnections);
  EXPECT_EQ(stats_->open_http2.load(), kHttp2Connections);
  EXPECT_GT(stats_->refused_busy.load(), 0u) << report;
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kWorkers)) << report;

  // Every worker waits on a body and the queue is full: a fresh request is
  // refused at once rather than queued without bound or given a thread.
  auto start = Clock::now();
  EXPECT_EQ(Fresh(), 503);
  EXPECT_LT(Clock::now() - start, 3s);

  // Once the streams go, the workers are free again.
  holder.Release();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    status = Fresh();
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kWorkers));
}

TEST_F(ServerThreads, Http2DownloadsToSlowReadersHoldNoWorker) {
  // A 1 MiB file per stream; the client grants no window beyond the first
  // 64 KiB, so every download waits on the client.
  char name[] = "/tmp/kivo-threads-XXXXXX";
  int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  std::string content(1 << 20, 'd');
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  auto server = Start([file](ResponseWriter& writer, Request&) {
    writer.Header().Set("Content-Length", std::to_string(1 << 20));
    writer.SendFile(file, 0, 1 << 20);
  });
  int before = ThreadCount();
  constexpr int kConnections = 10, kStreams = 50;
  HoldingClient holder = Hold(server->port(), kConnections, kStreams, "GET", "/file");
  std::string report = holder.ReadLine();
  // Far more downloads are in flight than workers and queue places (a
  // burst beyond those is refused, as it should be), yet no handler runs:
  // the downloads wait in the reactor, and a fresh request is served.
  int answered = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "ready refused=%*d answered=%d", &answered), 1) << report;
  EXPECT_GT(answered, static_cast<int>(kWorkers) + 64) << report;
  EXPECT_EQ(stats_->requests_in_progress.load(), 0);
  EXPECT_EQ(Fresh(), 200);
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kWorkers));
  holder.Release();
  ::close(file);
}

}  // namespace
}  // namespace platform::http
