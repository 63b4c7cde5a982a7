/*
 * Moves bytes over one non-blocking TCP socket, in two styles. The blocking style (ReadSome,
 * WriteAll, SendFile) tries the system call first and, when the socket would block, goes through
 * WaitFor until a deadline and tries again. The other style (Write, SendFileSome, TrySend) returns
 * at once and leaves any waiting to the caller; SendFile is a waiting loop around SendFileSome.
 * Bytes that go out are reported through Sent to the counters and the send queue, which is also
 * told when the socket is found full.
 */
#include "platform/http/socket_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/http/worker_pool.h"

namespace platform::http::internal {

namespace {

// Rounds up, so 0.4 ms left becomes 1 and Poll does not report a time-out early. The lower clamp
// matters because poll() takes a negative time-out as "wait forever".
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// True also covers POLLERR and POLLHUP, since revents is not examined; the caller's next socket
// call then meets the error. After EINTR the remaining time is computed afresh, so signals do not
// stretch the wait.
bool Poll(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Waits bounded this tightly (a worker keeping up with a download) are
// made in place: they end soon whatever the client does.
constexpr std::chrono::milliseconds kShortWait{100};

}  // namespace

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  if (deadline - Clock::now() <= kShortWait) return Poll(fd, events, deadline);
  // The first part of a long wait is still made in place; only a client that stays silent beyond
  // it costs a ClientWait, which lives until the second Poll returns.
  if (Poll(fd, events, std::min(deadline, Clock::now() + kClientPromptWait))) return true;
  if (Clock::now() >= deadline) return false;
  ClientWait aside;
  return Poll(fd, events, deadline);
}

SocketTransport::SocketTransport(int fd, std::chrono::milliseconds write_stall_timeout,
                                 ConnectionStats* stats)
    : fd_(fd), write_stall_timeout_(write_stall_timeout), stats_(stats), send_queue_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// Receives before looking at the deadline, so bytes already there are returned even when it has
// passed. `error` is written only on failure; the caller passes it in cleared.
std::size_t SocketTransport::ReadSome(char* data, std::size_t size, Clock::time_point deadline,
                                      std::error_code& error) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) {
      // A read that fills the buffer exactly leaves this false, as more may be waiting.
      drained_ = static_cast<std::size_t>(n) < size;
      Count(stats_, &ConnectionStats::bytes_received, static_cast<std::uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    drained_ = true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::error_code(errno, std::system_category());
      return 0;
    }
    // A deadline of now (the reactor's reads) asks no further wait.
    if (Clock::now() >= deadline || !WaitFor(fd_, POLLIN, deadline)) {
      error = std::make_error_code(std::errc::timed_out);
      return 0;
    }
  }
}

bool SocketTransport::WaitWritable() {
  return WaitFor(fd_, POLLOUT, Clock::now() + write_stall_timeout_);
}

// On false, part of the data may already have gone out, so the call cannot simply be repeated.
bool SocketTransport::WriteAll(const iovec* pieces, std::size_t count, bool more) {
  // Copy the vector so partial writes can advance it.
  constexpr std::size_t kMaxPieces = 16;
  iovec local[kMaxPieces];
  while (count > 0) {
    std::size_t batch = std::min(count, kMaxPieces);
    std::copy(pieces, pieces + batch, local);
    iovec* cursor = local;
    std::size_t left = batch;
    while (left > 0) {
      msghdr message{};
      message.msg_iov = cursor;
      message.msg_iovlen = left;
      // With 20 pieces, the first batch of 16 carries MSG_MORE whatever `more` says, because 4 are
      // still to come.
      int flags = MSG_NOSIGNAL | ((more || batch < count) ? MSG_MORE : 0);
      ssize_t n = ::sendmsg(fd_, &message, flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          send_queue_.Full();
          // Each wait gets the full stall time-out anew: the limit is on a pause, not on the whole
          // write.
          if (WaitWritable()) continue;
        }
        return false;
      }
      auto sent = static_cast<std::size_t>(n);
      Sent(sent);
      // With pieces of 10 and 20 bytes and 15 sent, the first is passed and the second resumes at
      // byte 5 with 15 left. The >= also steps over empty pieces.
      while (left > 0 && sent >= cursor->iov_len) {
        sent -= cursor->iov_len;
        ++cursor;
        --left;
      }
      if (left > 0) {
        cursor->iov_base = static_cast<char*>(cursor->iov_base) + sent;
        cursor->iov_len -= sent;
      }
    }
    pieces += batch;
    count -= batch;
  }
  return true;
}

bool SocketTransport::SendFile(int file, std::int64_t offset, std::int64_t length) {
  // Corked, the kernel sends full segments while the file streams; the
  // connection's TCP_NODELAY alone would push out every partial one (about
  // 1.6x the segments of a corked transfer on loopback). Uncorking at the
  // end sends the tail at once.
  Cork(true);
  bool ok = true;
  for (;;) {
    // Advances `offset` and `length` in place, so the next round resumes where the socket filled
    // up.
    IoStatus status = SendFileSome(file, offset, length);
    if (status == IoStatus::kOk) break;
    if (status != IoStatus::kWantWrite || !WaitWritable()) {
      ok = false;
      break;
    }
  }
  // Reached on failure too, so the socket is never left corked.
  Cork(false);
  return ok;
}

IoStatus SocketTransport::SendFileSome(int file, std::int64_t& offset, std::int64_t& left) {
  while (left > 0) {
    off_t position = offset;
    // Large calls keep the per-call cost negligible; the kernel caps them.
    std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30));
    ssize_t n = ::sendfile(fd_, file, &position, step);
    if (n > 0) {
      offset += n;
      left -= n;
      Sent(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return IoStatus::kError;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      send_queue_.Full();
      return IoStatus::kWantWrite;
    }
    return IoStatus::kError;
  }
  return IoStatus::kOk;
}

// kOk may mean a partial write, so callers must check `written`; kWantWrite means nothing was
// taken.
IoStatus SocketTransport::Write(const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    ssize_t n = ::send(fd_, data + written, size - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      Sent(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (written == 0) send_queue_.Full();
      return written > 0 ? IoStatus::kOk : IoStatus::kWantWrite;
    }
    return IoStatus::kError;
  }
  return IoStatus::kOk;
}

void SocketTransport::Sent(std::size_t bytes) {
  Count(stats_, &ConnectionStats::bytes_sent, bytes);
  send_queue_.Sent(bytes);
}

void SocketTransport::Cork(bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void SocketTransport::TrySend(std::string_view data) {
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) Sent(static_cast<std::size_t>(n));
}

bool SocketTransport::PeerClosed() {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  if (p.revents & POLLIN) {
    // Readable can also mean unread request bytes; only a zero-byte peek is
    // the end of the stream.
    char byte;
    // Peeking leaves the byte in place for the next ReadSome.
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }
  return false;
}

}  // namespace platform::http::internal
