#include "platform/http/send_queue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace platform::http::internal {

namespace {

// A pause longer than this between two sends starts a new measurement: a
// kept-alive connection idle between requests is not a slow client.
constexpr std::chrono::milliseconds kGap{100};

// How long a full socket of a fast connection may take nothing before it
// falls back to the small limit.
constexpr std::chrono::milliseconds kStopped{1000};

}  // namespace

SendQueue::SendQueue(int fd, SendQueueSettings settings) : fd_(fd), settings_(settings) {
  if (settings_.slow_limit == 0) {
    fast_ = true;
    return;
  }
  int limit = static_cast<int>(settings_.slow_limit);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

void SendQueue::Sent(std::size_t bytes, Clock::time_point now) {
  if (settings_.slow_limit == 0) return;
  if (window_bytes_ == 0 || now - last_sent_ > kGap) {
    window_start_ = now;
    window_bytes_ = 0;
  }
  last_sent_ = now;
  window_bytes_ += bytes;
  if (window_bytes_ < settings_.window) return;
  double seconds = std::chrono::duration<double>(now - window_start_).count();
  SetFast(static_cast<double>(window_bytes_) >= settings_.fast_rate * seconds);
  window_start_ = now;
  window_bytes_ = 0;
}

void SendQueue::Full(Clock::time_point now) {
  if (settings_.slow_limit == 0 || !fast_) return;
  if (now - last_sent_ > kStopped) SetFast(false);
}

void SendQueue::SetFast(bool fast) {
  if (fast == fast_) return;
  fast_ = fast;
  // 0 stands for the system's setting.
  int limit = fast ? 0 : static_cast<int>(settings_.slow_limit);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

}  // namespace platform::http::internal
