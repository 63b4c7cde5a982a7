// A log service on a real loopback server over a temporary base directory,
// routed as start-up routes it (JSON content type middleware), for the
// integration and browser tests.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/centralLogging/testing_clock.h"
#include "common/middleware/middleware.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"
#include "platform/router/router.h"
#include "registry/log_server/log_server.h"

namespace log_server::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using centralLogging::testing::ManualClock;

// A file that is missing or cannot be opened reads as an empty string, which WaitForLine relies on
// while the service has not written yet.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LogServiceFixture {
 public:
  explicit LogServiceFixture(LogServerSettings settings = {}) {
    // mkdtemp rewrites the X's in place, so the pattern must be a mutable string.
    std::string pattern = (fs::temp_directory_path() / "kivo-logsrv-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    settings.base_path = (base_ / "files").string();
    // 100 ms is the default in LogServerSettings, taken here as "not set" and shortened to 20 ms;
    // a test that passes exactly 100 ms gets 20 ms too.
    if (settings.stream_poll == std::chrono::milliseconds(100)) settings.stream_poll = 20ms;
    server_ = std::make_unique<LogServer>(std::move(settings));
    server_->RegisterRoutes(router_);
    router_.Use(middleware::JsonHeader);
    http_ = std::make_unique<platform::http::testing::TestServer>(router_.AsHandler());
  }
  ~LogServiceFixture() {
    // The HTTP side ends first, as the route handlers hold a raw pointer to the log server. That
    // server then flushes its files, and the directory is removed last.
    http_.reset();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  LogServer& server() { return *server_; }
  const fs::path& base() const { return base_; }
  fs::path central() const { return server_->LogDir(); }
  int port() const { return http_->port(); }
  std::string Url(const std::string& target) const { return http_->Url(target); }

  platform::http::testing::ClientResponse Post(const std::string& target, const std::string& body) {
    platform::http::testing::HttpTestClient client;
    return client.Send({.method = "POST",
                        .url = Url(target),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body});
  }
  platform::http::testing::ClientResponse Get(const std::string& target) {
    platform::http::testing::HttpTestClient client;
    return client.Get(Url(target));
  }

  // Waits up to 5 s until the service's current file holds `needle`.
  bool WaitForLine(const std::string& service, const std::string& needle) {
    fs::path link = central() / service / (service + ".log");
    // Posted lines reach the file through the queue, so this polls: 500 rounds of 10 ms make the 5
    // s, plus the time the reads take. An empty needle matches in the first round, even with no
    // file.
    for (int i = 0; i < 500; ++i) {
      if (ReadFile(link).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  fs::path base_;
  std::unique_ptr<LogServer> server_;
  platform::router::Router router_;
  std::unique_ptr<platform::http::testing::TestServer> http_;
};

// The texts are pasted in unescaped, so they must hold no quotes, backslashes or control
// characters. MessageBody("api", "hi") gives
// {"machine_name":"node1","service":"api","host":"spoofed","content":"hi"}.
inline std::string MessageBody(const std::string& service, const std::string& content,
                               const std::string& machine = "node1") {
  return R"({"machine_name":")" + machine + R"(","service":")" + service +
         R"(","host":"spoofed","content":")" + content + R"("})";
}

}  // namespace log_server::testing
