// The server's threads stay under its worker cap whatever clients do:
// thousands of TLS connections that never finish their handshake and HTTP/2
// connections full of streams whose handlers wait for bodies that never
// come. Over the cap a request is refused at once, and served again as soon
// as workers are free; below it, handlers waiting on slow clients leave
// their places to others. HTTP/1.1 downloads to clients that read slowly
// continue from the reactor and hold no worker either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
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
    options.max_workers_aside = kAside;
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
  static constexpr std::size_t kAside = 16;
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
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kWorkers + kAside)) << report;

  // Every worker waits on a body, aside or not, and the queue is full: a
  // fresh request is refused at once rather than queued without bound or
  // given a thread.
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
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kWorkers + kAside));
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

// Resident memory of this process (server and clients), in KiB.
long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A client that sends one GET and then reads nothing until asked: with a
// small receive buffer the reply soon waits on it.
class SlowReader {
 public:
  // `request`: what it sends (a GET of /file unless said).
  SlowReader(int port, SSL_CTX* tls,
             std::string_view request = "GET /file HTTP/1.1\r\nHost: x\r\n\r\n") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return;
    }
    sent_ = ssl_ != nullptr ? SSL_write(ssl_, request.data(), static_cast<int>(request.size())) ==
                                  static_cast<int>(request.size())
                            : ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(request.size());
  }
  ~SlowReader() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool sent() const { return sent_; }
  int fd() const { return fd_; }

  // From now on reads without waiting (Step), with a larger buffer. The
  // reply must be a 200 of `size` bytes; the body is kept when `keep`.
  void StartReading(std::size_t size, bool keep) {
    size_ = size;
    keep_ = keep;
    int large = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    int flags = ::fcntl(fd_, F_GETFL, 0);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  // Reads what has arrived. False once the reply is complete or failed.
  bool Step() {
    char buffer[64 * 1024];
    for (;;) {
      int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                              : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      if (n <= 0) {
        bool again = ssl_ != nullptr ? SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ
                                     : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return again;  // else the stream ended short or failed
      }
      std::string_view piece(buffer, static_cast<std::size_t>(n));
      if (!in_body_) {
        head_.append(piece);
        std::size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body_ = true;
        piece = std::string_view(head_).substr(end + 4);
        if (head_.rfind("HTTP/1.1 200 ", 0) != 0 ||
            head_.find("Content-Length: " + std::to_string(size_) + "\r\n") == std::string::npos) {
          return false;
        }
      }
      got_ += piece.size();
      if (keep_) body_.append(piece);
      if (got_ >= size_) return false;
    }
  }
  bool complete() const { return in_body_ && got_ == size_; }
  const std::string& body() const { return body_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool sent_ = false;
  std::size_t size_ = 0;
  bool keep_ = false;
  bool in_body_ = false;
  std::string head_;
  std::size_t got_ = 0;
  std::string body_;
};

// Reads every reader's reply to its end, all at once, within `limit`.
void ReadAll(std::vector<std::unique_ptr<SlowReader>>& readers, std::chrono::seconds limit) {
  std::vector<SlowReader*> open;
  for (auto& reader : readers) open.push_back(reader.get());
  auto deadline = Clock::now() + limit;
  while (!open.empty() && Clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (SlowReader* reader : open) polled.push_back(pollfd{reader->fd(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) < 0) return;
    std::vector<SlowReader*> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (polled[i].revents == 0 || open[i]->Step()) still.push_back(open[i]);
    }
    open.swap(still);
  }
}

// Handlers waiting on slowly sent bodies, over HTTP/1.1 and HTTP/2, more
// than there are workers: they wait aside, so a fresh request is served at
// once and nothing is refused; the threads stay under both caps.
TEST_F(ServerThreads, HandlersWaitingOnSlowBodiesLeaveWorkersToOthers) {
  constexpr int kUploads = 12, kStreams = 12;  // together past kWorkers, within kAside
  std::atomic<int> reading{0};
  auto server = Start([&](ResponseWriter& writer, Request& request) {
    if (request.path == "/hold") {
      ++reading;
      char buffer[4096];
      std::error_code error;
      while (request.body->Read(buffer, sizeof buffer, error) > 0) {
      }
      --reading;
    }
    writer.Write("ok");
  });
  ASSERT_EQ(Fresh(), 200);
  int before = ThreadCount();
  SSL_CTX* client_tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_tls, SSL_VERIFY_NONE, nullptr);
  {
    std::vector<std::unique_ptr<SlowReader>> uploads;
    for (int i = 0; i < kUploads; ++i) {
      uploads.push_back(std::make_unique<SlowReader>(
          server->port(), client_tls,
          "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nfirst bytes"));
      ASSERT_TRUE(uploads.back()->sent()) << i;
    }
    HoldingClient holder = Hold(server->port(), 1, kStreams, "POST", "/hold");
    std::string report = holder.ReadLine();
    ASSERT_EQ(report.rfind("ready", 0), 0u) << report;
    for (int i = 0; i < 500 && reading.load() < kUploads + kStreams; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reading.load(), kUploads + kStreams) << report;

    auto start = Clock::now();
    EXPECT_EQ(Fresh(), 200);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(stats_->refused_busy.load(), 0u);
    EXPECT_LE(ThreadCount(), before + static_cast<int>(kWorkers + kAside));
  }  // the clients go: their handlers see the bodies end
  for (int i = 0; i < 500 && reading.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reading.load(), 0);
  SSL_CTX_free(client_tls);
}

// Downloads of a file by clients that read nothing for now: every handler
// returns at once, the replies wait on their clients in the reactor, the
// threads stay at the idle level and a fresh request is answered at once;
// read to their end, the downloads carry the exact file.
class SlowDownloads : public ServerThreads {
 protected:
  static constexpr std::size_t kSmallPool = 4;

  void TearDown() override {
    if (file_ >= 0) ::close(file_);
  }

  // A file of `size` bytes that tell their position, and a handler that
  // sends it for "/file".
  Handler MakeFile(std::size_t size) {
    char name[] = "/tmp/kivo-slow-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    content_.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      content_[i] = static_cast<char>((i * 13 + i / 4099) % 253);
    }
    EXPECT_EQ(::write(file_, content_.data(), size), static_cast<ssize_t>(size));
    return [this, size](ResponseWriter& writer, Request& request) {
      if (request.path == "/file") {
        writer.Header().Set("Content-Length", std::to_string(size));
        writer.SendFile(file_, 0, static_cast<std::int64_t>(size));
        handled_.fetch_add(1);
      } else {
        writer.Write("ok");
      }
    };
  }

  // `size`: large enough that the socket buffers on both sides cannot
  // take the whole reply (TLS copies into them what sendfile shares).
  void Run(int downloads, std::size_t size, bool tls) {
    if (RaiseDescriptorLimit() < static_cast<rlim_t>(2 * downloads + 500)) {
      GTEST_SKIP() << "descriptor limit";
    }
    Handler handler = MakeFile(size);
    // A few workers and room in the queue for every download at once: a
    // download that held its worker would hold up all the others.
    ServerOptions options;
    options.max_workers = kSmallPool;
    options.max_queued_requests = static_cast<std::size_t>(downloads) + 64;
    options.max_connections = static_cast<std::size_t>(downloads) + 500;
    options.stats = stats_;
    std::unique_ptr<testing::TestServer> server;
    SSL_CTX* client_tls = nullptr;
    if (tls) {
      client_.ca_file = *certs_ + "/ca.pem";
      TlsSettings settings;
      settings.certificate_file = *certs_ + "/server.pem";
      settings.key_file = *certs_ + "/server.key";
      options.tls = TlsContext::Create(settings).context;
      client_tls = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(client_tls, SSL_VERIFY_NONE, nullptr);
    }
    server = std::make_unique<testing::TestServer>(handler, options);
    ASSERT_TRUE(server->ok());
    std::string scheme = tls ? "https" : "http";
    std::string fresh_url = scheme + "://127.0.0.1:" + std::to_string(server->port()) + "/fresh";
    auto fresh = [&] {
      ClientRequest request{.url = fresh_url, .timeout = 5s};
      return tls ? testing::SendTls(request, client_).status
                 : testing::HttpTestClient().Send(request).status;
    };
    ASSERT_EQ(fresh(), 200);
    int idle_threads = ThreadCount();
    long idle_rss = RssKib();

    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < downloads; ++i) {
      readers.push_back(std::make_unique<SlowReader>(server->port(), client_tls));
      ASSERT_TRUE(readers.back()->sent()) << i;
    }
    for (int i = 0; i < 2000 && handled_.load() < downloads; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(handled_.load(), downloads);
    // Every handler has returned, none was refused, and the replies are
    // still far from out: they wait on their clients.
    EXPECT_EQ(stats_->requests_in_progress.load(), 0);
    EXPECT_EQ(stats_->refused_busy.load(), 0u);
    EXPECT_LT(stats_->bytes_sent.load(), static_cast<std::uint64_t>(downloads) * size / 4 * 3);
    int busy_threads = ThreadCount();
    long busy_rss = RssKib();
    EXPECT_LE(busy_threads, idle_threads + static_cast<int>(kSmallPool));
    auto start = Clock::now();
    EXPECT_EQ(fresh(), 200);
    auto fresh_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(fresh_ms, 1000);
    std::printf(
        "%d %s downloads open: threads %d (idle %d), RSS %ld MiB (idle %ld MiB), "
        "fresh GET %lld ms\n",
        downloads, tls ? "TLS" : "plain", busy_threads, idle_threads, busy_rss / 1024,
        idle_rss / 1024, static_cast<long long>(fresh_ms));

    // Read to the end, every download is whole; a few are compared byte by
    // byte.
    for (int i = 0; i < downloads; ++i) readers[i]->StartReading(size, i % 300 == 7);
    ReadAll(readers, 60s);
    for (int i = 0; i < downloads; ++i) {
      ASSERT_TRUE(readers[i]->complete()) << i;
      if (i % 300 == 7) EXPECT_TRUE(readers[i]->body() == content_) << i;
    }
    readers.clear();
    server.reset();
    if (client_tls != nullptr) SSL_CTX_free(client_tls);
  }

  int file_ = -1;
  std::string content_;
  std::atomic<int> handled_{0};
};

TEST_F(SlowDownloads, PlainRepliesWaitInTheReactor) { Run(1000, 4 << 20, false); }

TEST_F(SlowDownloads, TlsRepliesWaitInTheReactor) { Run(50, 8 << 20, true); }

// A download still going out when the server stops is in progress, not
// idle: it has the stop's grace, completes when its client reads within
// it, and is cut at its end otherwise.
TEST_F(SlowDownloads, StopGivesTransfersTheGraceThenCuts) {
  // More than the socket buffers of one connection take.
  constexpr std::size_t kSize = 12 << 20;
  Handler handler = MakeFile(kSize);
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "client reads within the grace" : "client never reads");
    handled_ = 0;
    Server server(handler);
    ASSERT_FALSE(server.Listen("127.0.0.1:0"));
    std::thread serving([&] { server.Serve(); });
    std::vector<std::unique_ptr<SlowReader>> readers;
    readers.push_back(std::make_unique<SlowReader>(server.Port(), nullptr));
    ASSERT_TRUE(readers[0]->sent());
    for (int i = 0; i < 1000 && handled_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(handled_.load(), 1);

    auto grace = reads ? 20s : 500ms;
    auto start = Clock::now();
    std::atomic<bool> finished_in_grace{false};
    std::thread stopping([&] { finished_in_grace = server.Shutdown(grace); });
    std::this_thread::sleep_for(200ms);  // the stop has closed what idles
    if (reads) {
      readers[0]->StartReading(kSize, true);
      ReadAll(readers, 20s);
    }
    stopping.join();
    auto took = Clock::now() - start;
    serving.join();
    if (!reads) {
      readers[0]->StartReading(kSize, true);
      ReadAll(readers, 5s);  // what was sent before the cut
    }

    EXPECT_EQ(finished_in_grace.load(), reads);
    EXPECT_EQ(readers[0]->complete(), reads);
    if (reads) {
      EXPECT_TRUE(readers[0]->body() == content_);
      EXPECT_LT(took, 10s);
    } else {
      EXPECT_GE(took, 450ms);
      EXPECT_LT(took, 5s);
      EXPECT_TRUE(content_.compare(0, readers[0]->body().size(), readers[0]->body()) == 0);
    }
  }
}

}  // namespace
}  // namespace platform::http
