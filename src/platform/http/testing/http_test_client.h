// HTTP client for integration tests: libcurl for well-formed exchanges, a
// raw socket for handcrafted bytes. Every call has a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace platform::http::testing {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Streamed upload: fills the buffer and returns the count, 0 at the end.
  std::function<std::size_t(char* buffer, std::size_t size)> body_source;
  // Send the body with chunked transfer coding (no Content-Length).
  bool chunked = false;
  // Give up a transfer after this long.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Called with each piece of the reply body as it arrives; returning false
  // aborts the transfer (the client goes away).
  std::function<bool(std::string_view piece)> on_body;
  // Sets further options on the libcurl handle (a CURL*) before the transfer
  // (TLS files, protocol versions).
  std::function<void(void* curl)> configure;
};

struct ClientResponse {
  int status = 0;                     // 0 when the transfer failed
  std::string error;                  // curl's message when it failed
  Headers headers;                    // of the final reply
  std::vector<int> interim_statuses;  // 1xx replies seen before it
  std::string body;                   // unless on_body consumed it
  long local_port = 0;                // of the connection used, to tell reuse apart
  long http_version = 0;              // CURL_HTTP_VERSION_* of the transfer
};

// One libcurl handle: consecutive requests reuse its kept-alive connection.
class HttpTestClient {
 public:
  HttpTestClient();
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  ClientResponse Send(const ClientRequest& request);
  ClientResponse Get(const std::string& url) { return Send(ClientRequest{.url = url}); }

 private:
  void* curl_;
};

// A plain TCP connection to 127.0.0.1 for handcrafted requests.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Bytes until `marker` has arrived (inclusive), the peer closes or the
  // time limit passes.
  std::string ReadUntil(std::string_view marker,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything until the peer closes or the time limit passes.
  std::string ReadToClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // One complete reply with a Content-Length body (or none); "" on failure.
  std::string ReadReply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closed the connection within the time limit.
  bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close();

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Sends `bytes` on a fresh connection and returns all the server answered
// before closing (or before the time limit).
std::string RawExchange(int port, std::string_view bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Threads of this process now (from /proc/self/status); -1 if unknown.
int ThreadCount();

}  // namespace platform::http::testing
