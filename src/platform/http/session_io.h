// Non-blocking byte I/O under an HTTP/2 session: the TLS transport in the
// server, a plain socket in the fuzz target. Internal to the server.
#pragma once

#include <cstddef>

namespace platform::http::internal {

enum class IoStatus {
  kOk,         // bytes moved
  kWantRead,   // retry once the descriptor is readable
  kWantWrite,  // retry once the descriptor is writable
  kClosed,     // orderly end of the stream
  kError,      // the connection is unusable
};

class SessionIo {
 public:
  virtual ~SessionIo() = default;
  // The descriptor to poll.
  virtual int Fd() const = 0;
  virtual IoStatus Read(char* data, std::size_t size, std::size_t& got) = 0;
  virtual IoStatus Write(const char* data, std::size_t size, std::size_t& written) = 0;
  // Bytes wait inside the transport that no readiness of Fd() announces.
  virtual bool Pending() const { return false; }
};

// SessionIo over a plain non-blocking socket.
class PlainSocketIo : public SessionIo {
 public:
  // Switches `fd` to non-blocking mode; the caller keeps the descriptor.
  explicit PlainSocketIo(int fd);
  int Fd() const override { return fd_; }
  IoStatus Read(char* data, std::size_t size, std::size_t& got) override;
  IoStatus Write(const char* data, std::size_t size, std::size_t& written) override;

 private:
  int fd_;
};

}  // namespace platform::http::internal
