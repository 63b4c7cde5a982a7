#include "platform/http/send_queue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace platform::http::internal {

namespace {

// How long a fast connection's window may take before a full socket sends
// it back to the small limit.
constexpr std::chrono::milliseconds kStopped{1000};

}  // namespace

SendQueue::SendQueue(int fd, SendQueueSettings settings, Now now)
    : fd_(fd), settings_(settings), now_(now) {
  if (settings_.slow_limit == 0) {
    fast_ = true;
    return;
  }
  int limit = static_cast<int>(settings_.slow_limit);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

void SendQueue::Sent(std::size_t bytes) {
  if (settings_.slow_limit == 0) return;
  if (window_bytes_ == 0) window_start_ = now_();
  window_bytes_ += bytes;
  if (window_bytes_ < settings_.window) return;
  // A window whose start lies far back (a kept-alive connection's small
  // replies over minutes) measures slow; the next one starts afresh.
  Clock::time_point now = now_();
  double seconds = std::chrono::duration<double>(now - window_start_).count();
  SetFast(static_cast<double>(window_bytes_) >= settings_.fast_rate * seconds);
  window_bytes_ = 0;
}

void SendQueue::Full() {
  if (settings_.slow_limit == 0 || !fast_) return;
  if (now_() - window_start_ <= kStopped) return;
  SetFast(false);
  window_bytes_ = 0;
}

void SendQueue::SetFast(bool fast) {
  if (fast == fast_) return;
  fast_ = fast;
  // 0 stands for the system's setting.
  int limit = fast ? 0 : static_cast<int>(settings_.slow_limit);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

}  // namespace platform::http::internal
