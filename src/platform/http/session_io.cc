/*
 * Maps the results of recv and send on one socket to IoStatus. The constructor puts the descriptor
 * in non-blocking mode, so a call that cannot proceed returns a want status for the caller to poll
 * on.
 */
#include "platform/http/session_io.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform::http::internal {

PlainSocketIo::PlainSocketIo(int fd) : fd_(fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

IoStatus PlainSocketIo::Read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return IoStatus::kOk;
    }
    if (n == 0) return IoStatus::kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::kWantRead : IoStatus::kError;
  }
}

IoStatus PlainSocketIo::Write(const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    // A partial send is kOk too: if 1000 of 4000 bytes go out, written is 1000 and the caller
    // offers the rest again.
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return IoStatus::kOk;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::kWantWrite : IoStatus::kError;
  }
}

}  // namespace platform::http::internal
