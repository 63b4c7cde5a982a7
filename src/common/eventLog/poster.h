// The agent's outbound HTTP: one JSON body posted to a URL within a time
// limit. An interface so the sender can be tested without a network and the
// transport can be exchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace eventLog {

struct PostResult {
  int status = 0;                    // the reply's status code (0 without a reply)
  std::string body;                  // the reply's body, at most the poster's limit
  std::optional<std::string> error;  // set when no complete reply arrived
};

class Poster {
 public:
  virtual ~Poster() = default;
  // POSTs `body` with Content-Type "application/json". Safe to call from
  // several threads.
  virtual PostResult PostJson(const std::string& url, const std::string& body) = 0;
};

struct CurlPosterSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // the whole exchange
  std::size_t max_reply = 1 << 20;                              // longer replies fail
};

// The libcurl poster: one connection kept alive between posts, posts made
// one at a time. The system's trusted roots verify HTTPS servers.
std::shared_ptr<Poster> NewCurlPoster(const CurlPosterSettings& settings = {});

}  // namespace eventLog
