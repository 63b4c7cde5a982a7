// Byte transport of one plain TCP connection, used by the HTTP/1.1
// connection logic. A TLS transport offers the same members (ReadSome,
// WriteAll, SendFile, PeerClosed) over its own stream, so the
// connection template serves both. Internal to the server implementation.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/http/clock.h"
#include "platform/http/connection_stats.h"
#include "platform/http/send_queue.h"
#include "platform/http/session_io.h"

namespace platform::http::internal {

// Polls `fd` for `events` (POLLIN, POLLOUT) until the deadline; false on
// time-out or error. Shared by the transports. A wait for the client longer
// than a few milliseconds is made aside (see ClientWait in worker_pool.h).
bool WaitFor(int fd, short events, Clock::time_point deadline);

class SocketTransport {
 public:
  // Takes a connected socket; it is switched to non-blocking mode so every
  // wait below has a deadline. The caller keeps ownership of the descriptor.
  // Bytes moved are added to `stats` when given (it outlives the transport).
  SocketTransport(int fd, std::chrono::milliseconds write_stall_timeout,
                  ConnectionStats* stats = nullptr);

  // Reads up to `size` bytes, waiting until `deadline`. 0 without error is
  // the end of the stream; a missed deadline is std::errc::timed_out.
  std::size_t ReadSome(char* data, std::size_t size, Clock::time_point deadline,
                       std::error_code& error);
  // Writes every byte of the pieces. `more` hints that further bytes follow
  // at once, so the kernel may hold back a small segment.
  bool WriteAll(const iovec* pieces, std::size_t count, bool more);
  // Sends `length` bytes of `file` from `offset` with sendfile(2).
  bool SendFile(int file, std::int64_t offset, std::int64_t length);
  // Without waiting (for transfers continued by the reactor): sends what
  // the socket takes of `data` ...
  IoStatus Write(const char* data, std::size_t size, std::size_t& written);
  // ... or of the file range, advancing `offset` and `left`: kOk once
  // `left` is 0, kWantWrite when the socket is full, kError when it failed
  // or the file ended early.
  IoStatus SendFileSome(int file, std::int64_t& offset, std::int64_t& left);
  // Corked, the kernel sends only full segments until uncorked.
  void Cork(bool on);
  int Fd() const { return fd_; }
  // True when the peer has closed or reset its side.
  bool PeerClosed();
  // The last read took all the socket held (it came back short or found
  // nothing): further input will be announced by readiness.
  bool Drained() const { return drained_; }
  // Sends what the socket takes of `data` now, without waiting (a short
  // refusal on a connection that closes next).
  void TrySend(std::string_view data);
  // Plain transport: sendfile goes straight to the socket.
  static constexpr bool kZeroCopyFiles = true;

 private:
  bool WaitWritable();
  // `bytes` went into the socket: counted, and told to the send queue.
  void Sent(std::size_t bytes);

  int fd_;
  std::chrono::milliseconds write_stall_timeout_;
  ConnectionStats* stats_;
  SendQueue send_queue_;
  bool drained_ = true;
};

// Adds to a counter of optional stats.
inline void Count(ConnectionStats* stats, std::atomic<std::uint64_t> ConnectionStats::*counter,
                  std::uint64_t amount) {
  if (stats != nullptr) (stats->*counter).fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace platform::http::internal
