// A log service for tests: a real HTTP server on 127.0.0.1 that records
// every request and answers with the envelope status the test chooses.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace eventLog::testing {

struct Post {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

class FakeLogService {
 public:
  // The envelope status for the n-th request (0-based); "OK" by default.
  using Answer = std::function<std::string(int)>;

  // Listens on `port` (0: an ephemeral one).
  explicit FakeLogService(int port = 0, Answer answer = nullptr)
      : answer_(std::move(answer)),
        server_([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          Handle(w, r);
        }) {
    listen_error_ = server_.Listen("127.0.0.1:" + std::to_string(port));
    if (!listen_error_) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~FakeLogService() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return !listen_error_; }
  int port() const { return server_.Port(); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<Post> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Waits until at least `count` requests came; false after `limit`.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return posts_.size() >= count; });
  }
  // The contents of the posted messages, in order.
  std::vector<std::string> Contents() const {
    std::vector<std::string> contents;
    for (const Post& post : Posts()) {
      boost::system::error_code error;
      boost::json::value value = boost::json::parse(post.body, error);
      const boost::json::object* object = error ? nullptr : value.if_object();
      const boost::json::value* content = object ? object->if_contains("content") : nullptr;
      contents.push_back(content && content->is_string() ? std::string(content->get_string())
                                                         : "<not a message>");
    }
    return contents;
  }

 private:
  void Handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
    Post post{r.method, r.path, r.headers.Get("Content-Type"), ""};
    char chunk[4096];
    std::error_code error;
    while (std::size_t n = r.body->Read(chunk, sizeof chunk, error)) post.body.append(chunk, n);
    int index;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<int>(posts_.size());
      posts_.push_back(post);
    }
    arrived_.notify_all();
    std::string status = answer_ ? answer_(index) : "OK";
    std::string message = status == "OK" ? "" : "refused " + std::to_string(index);
    w.Write("{\"status\":\"" + status + "\",\"body\":null,\"message\":\"" + message + "\"}\n");
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Post> posts_;
  platform::http::Server server_;
  std::error_code listen_error_;
  std::thread thread_;
};

}  // namespace eventLog::testing
