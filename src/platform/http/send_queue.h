// How many reply bytes a connection's socket may hold unsent in the kernel
// (TCP_NOTSENT_LOWAT). Without a limit the kernel sizes a socket's send
// buffer for the path, up to several MiB per connection on a fast one, and
// fills it whether or not the client reads: a thousand clients that never
// read a large download then hold gigabytes of kernel memory, which puts
// every TCP socket of the machine under memory pressure and slows the
// clients that do read. So a connection starts with a small limit, and one
// whose client is seen to take its bytes fast queues as much as the kernel
// allows (the system's own setting) until its socket is found full with
// less than a window taken in the last second. The transports of plain and TLS connections keep
// one each. Internal to the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/http/clock.h"

namespace platform::http::internal {

struct SendQueueSettings {
  // Unsent bytes a connection may queue until its client shows it is fast;
  // 0: no limit of the server's (the system's setting).
  std::size_t slow_limit = 256 * 1024;
  // A client is fast when it took `window` bytes at `fast_rate` bytes per
  // second or more.
  std::size_t window = 1 << 20;
  double fast_rate = 50e6;
};

class SendQueue {
 public:
  using Now = Clock::time_point (*)();
  // Sets the small limit on `fd` (not owned). `now` is the clock (tests
  // pass their own); it is read only when a measurement starts or ends, not
  // for every send.
  SendQueue(int fd, SendQueueSettings settings = {}, Now now = &Clock::now);
  // `bytes` went into the socket.
  void Sent(std::size_t bytes);
  // The socket took nothing (it is full): a fast connection whose client
  // took less than a window in the last second goes back to the small
  // limit.
  void Full();
  // The connection may queue without the server's limit.
  bool Fast() const { return fast_; }

 private:
  void SetFast(bool fast);

  int fd_;
  SendQueueSettings settings_;
  Now now_;
  bool fast_ = false;
  std::size_t window_bytes_ = 0;  // sent since window_start_
  Clock::time_point window_start_{};
};

}  // namespace platform::http::internal
