// A sender for tests: records every attempt and fails while told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/centralLogging/message.h"

namespace eventLog::testing {

// One mutex guards the switches and the records, and one condition variable announces changes to
// them, so a test thread can steer Send while another thread is inside it.
class ScriptedSender : public centralLogging::MessageSender {
 public:
  centralLogging::MaybeError Send(const centralLogging::Message& message) override {
    std::unique_lock lock(mutex_);
    // Counted before the hold, so a test can tell that a call has arrived although it has recorded
    // nothing yet.
    ++entered_;
    changed_.notify_all();
    // Waiting releases the mutex, so Hold, SetFailing and the readers still work during a held
    // call.
    changed_.wait(lock, [&] { return !held_; });
    attempts_.push_back(message.Content);
    // Read after the hold, so SetFailing called during a hold decides that call's result.
    bool fail = failing_;
    changed_.notify_all();
    if (fail) return centralLogging::NewLogServerError("refused");
    return std::nullopt;
  }

  void SetFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // While held, Send waits before it records anything.
  void Hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  std::vector<std::string> Attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // Waits until `count` calls of Send began (held ones included).
  bool WaitForEntered(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }
  // Counts failed attempts too, and from the sender's creation, so `count` is a running total.
  bool WaitForAttempts(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return attempts_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool failing_ = false;
  bool held_ = false;
  std::size_t entered_ = 0;
  std::vector<std::string> attempts_;
};

}  // namespace eventLog::testing
