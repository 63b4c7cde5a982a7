// The agent's outbound HTTP: one JSON body posted to a URL within a time
// limit. An interface so the sender can be tested without a network and the
// transport can be exchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/http_clients/http_clients.h"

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

// A poster over an outbound client of the process's client factory (its TLS
// settings and time limits). Replies longer than `max_reply` fail.
std::shared_ptr<Poster> NewClientPoster(std::unique_ptr<http_clients::KivoHttpClient> client,
                                        std::size_t max_reply = 1 << 20);

// The log agent's client: the factory's log agent client, or, when start-up
// stored no client settings, a client with the factory's defaults (15 s).
std::shared_ptr<Poster> NewLogAgentPoster();

}  // namespace eventLog
