#include "registry/http_interface/heartbeat.h"

namespace http_interface {

Heartbeat::Heartbeat(std::chrono::nanoseconds period, std::function<void()> beat)
    : period_(period), beat_(std::move(beat)), thread_([this] { Run(); }) {}

Heartbeat::~Heartbeat() { Stop(); }

void Heartbeat::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::Run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    // The beat runs unlocked so Stop never waits for the lock behind file I/O;
    // it is re-checked under the lock before every round.
    lock.unlock();
    beat_();
    lock.lock();
  }
}

}  // namespace http_interface
