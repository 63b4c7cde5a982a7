// A place among a fixed number of things in use at once (live streams,
// archives being made): taken at construction when one is free, given back
// at destruction.
#pragma once

#include <atomic>

namespace log_server {

class Slot {
 public:
  // Takes a place in `in_use` when fewer than `limit` are taken.
  Slot(std::atomic<int>& in_use, int limit) : in_use_(&in_use) {
    int now = in_use.load();
    while (now < limit && !in_use.compare_exchange_weak(now, now + 1)) {
    }
    if (now >= limit) in_use_ = nullptr;
  }
  ~Slot() {
    if (in_use_ != nullptr) in_use_->fetch_sub(1);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A place was free and is now held.
  bool Taken() const { return in_use_ != nullptr; }

 private:
  std::atomic<int>* in_use_;
};

}  // namespace log_server
