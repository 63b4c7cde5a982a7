// The stall rule's bookkeeping, one for every reply that must keep moving
// (an HTTP/1.1 transfer, an HTTP/2 stream, a handler waiting on its
// client): a reply that makes no progress for the stall limit is reset and
// gives back what it holds. Its owner serialises the calls (its thread or
// its lock). Internal to the server.
#pragma once

#include <chrono>

#include "platform/http/clock.h"

namespace platform::http::internal {

class StallClock {
 public:
  StallClock() = default;
  // The limit runs from `now`.
  explicit StallClock(std::chrono::milliseconds limit, Clock::time_point now = Clock::now())
      : limit_(limit), last_(now) {}

  // The reply moved (or is due again after waiting on something else than
  // its client): the limit runs anew.
  void Progress(Clock::time_point now = Clock::now()) { last_ = now; }
  // When the reply is stalled, lacking progress.
  Clock::time_point Deadline() const { return last_ + limit_; }
  bool Stalled(Clock::time_point now) const { return now >= Deadline(); }

 private:
  std::chrono::milliseconds limit_{0};
  Clock::time_point last_{};
};

}  // namespace platform::http::internal
