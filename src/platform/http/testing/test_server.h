// A real server on 127.0.0.1 with an ephemeral port, serving on a thread of
// its own for the life of the object.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "platform/http/server.h"

namespace platform::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    listen_error_ = server_.Listen("127.0.0.1:0");
    if (!listen_error_) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~TestServer() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return !listen_error_; }
  int port() const { return server_.Port(); }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }

 private:
  Server server_;
  std::error_code listen_error_;
  std::thread thread_;
};

}  // namespace platform::http::testing
