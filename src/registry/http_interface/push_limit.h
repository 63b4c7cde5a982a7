// The cap on pushes in progress. Each push holds a worker thread, its
// heartbeat thread, a few descriptors and a temporary version until it
// ends, so the number running at once is bounded, and its descriptors count
// in the process's descriptor budget while it runs; a push beyond the bound,
// or one that finds the budget spent, is refused with 503 before anything
// of it is read or created.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/budget/resource_budget.h"
#include "platform/http/http.h"

namespace http_interface {

// The cap for this process: a thirty-second of the descriptor limit
// (RLIMIT_NOFILE), at least 8 and at most 128.
std::size_t DefaultMaxPushes();

// What a push holds while its body streams in: the template's directory,
// its temporary version's directory, the version's two lists and the file
// being received.
inline constexpr std::size_t kPushDescriptors = 5;

// Counts the pushes in progress and refuses those beyond `max` with 503
// "too many pushes in progress; try again later", and those that find no
// kPushDescriptors left in `descriptors` with 503 kNoDescriptorLeft.
class PushLimit {
 public:
  // `descriptors` must outlive the limit.
  PushLimit(std::size_t max, platform::budget::ResourceBudget& descriptors)
      : max_(max), descriptors_(descriptors) {}
  PushLimit(const PushLimit&) = delete;
  PushLimit& operator=(const PushLimit&) = delete;

  // `push` wrapped by the count. The limit must outlive the handler.
  platform::http::Handler Wrap(platform::http::Handler push);
  std::size_t InProgress() const { return in_progress_.load(); }

 private:
  const std::size_t max_;
  platform::budget::ResourceBudget& descriptors_;
  std::atomic<std::size_t> in_progress_{0};
};

}  // namespace http_interface
