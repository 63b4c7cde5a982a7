// One option value as the program reads it, and the error form of the option
// set.
//
// Option values are read by request threads while the ini reader's re-read
// may change them, so every value lives in a `Setting`, whose Get/Store are
// guarded by its own mutex: a reader always sees a whole old or a whole new
// value, never a torn one.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace flag {

// An error is a value with a text; none means success.
using Error = std::optional<std::string>;

using Duration = std::chrono::nanoseconds;

template <class T>
class Setting {
 public:
  Setting() = default;
  explicit Setting(T value) : value_(std::move(value)) {}
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace flag
