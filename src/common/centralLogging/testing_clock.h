// A clock that tests move by hand, for the writer's rotation by date.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/centralLogging/log_writer.h"

namespace centralLogging::testing {

class ManualClock {
 public:
  ManualClock() : ManualClock(std::chrono::system_clock::now()) {}
  explicit ManualClock(TimePoint start) { Set(start); }
  void Set(TimePoint when) {
    *seconds_ = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  }
  void Advance(std::chrono::seconds by) { *seconds_ += by.count(); }
  // Copies share the time, so the writer sees every later move.
  Clock AsClock() const {
    return [s = seconds_] { return TimePoint(std::chrono::seconds(s->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace centralLogging::testing
