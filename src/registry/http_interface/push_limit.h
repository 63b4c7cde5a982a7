// The cap on pushes in progress. Each push holds a worker thread, its
// heartbeat thread, a few descriptors and a temporary version until it
// ends, so the number running at once is bounded; a push beyond the bound is
// refused before anything of it is read or created.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/http/http.h"

namespace http_interface {

// The cap for this process: a thirty-second of the descriptor limit
// (RLIMIT_NOFILE), at least 8 and at most 128.
std::size_t DefaultMaxPushes();

// Counts the pushes in progress and refuses those beyond `max` with 503
// "too many pushes in progress; try again later".
class PushLimit {
 public:
  explicit PushLimit(std::size_t max) : max_(max) {}
  PushLimit(const PushLimit&) = delete;
  PushLimit& operator=(const PushLimit&) = delete;

  // `push` wrapped by the count. The limit must outlive the handler.
  platform::http::Handler Wrap(platform::http::Handler push);
  std::size_t InProgress() const { return in_progress_.load(); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> in_progress_{0};
};

}  // namespace http_interface
