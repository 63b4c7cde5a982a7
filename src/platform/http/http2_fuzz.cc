// Fuzz target: bytes from a client into an HTTP/2 session. The first byte
// chooses whether a valid connection preface goes first (most inputs should
// reach the frame parser); the session runs over a socket pair with a handler
// that reads the body and replies.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/http/http2_session.h"

namespace {

using namespace platform::http;

void Handle(ResponseWriter& writer, Request& request) {
  char buffer[4096];
  std::error_code error;
  std::size_t total = 0;
  while (std::size_t n = request.body->Read(buffer, sizeof buffer, error)) total += n;
  writer.Header().Set("X-Path", request.path);
  writer.Write(std::to_string(total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 200000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::string input;
  if (data[0] & 1) input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  // The peer: sends the input, closes its sending side and reads everything.
  std::thread peer([fd = fds[1], &input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  {
    ServerOptions options;
    options.stall_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(1);
    options.max_header_size = 16 * 1024;
    internal::PlainSocketIo io(fds[0]);
    Handler handler = Handle;
    internal::Http2Session session(io, handler, options,
                                   internal::ConnectionInfo{"127.0.0.1:1", true, {}});
    session.Run();
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
