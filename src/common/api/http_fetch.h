// One outbound GET for the configuration API's discovery proxy: libcurl,
// the system's trusted roots, a time limit and a limit on the reply's size.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace api {

struct FetchResult {
  int status = 0;                    // the reply's status code (0 on failure)
  std::string body;                  // the reply's body
  std::optional<std::string> error;  // set when no complete reply arrived
};

struct FetchOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // whole transfer
  std::size_t max_body = 1 << 20;                               // longer replies fail
};

FetchResult HttpGet(const std::string& url, const FetchOptions& options = {});

}  // namespace api
