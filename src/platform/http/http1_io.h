// The byte transport as the HTTP/1.1 session's parts see it: blocking
// reads and writes with deadlines while a worker serves, non-blocking steps
// of a file transfer for the reactor. One interface over the plain and the
// TLS transport (see socket_transport.h, tls_transport.h), so the session
// is compiled once. Internal to the server implementation.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/http/file_transfer.h"
#include "platform/http/session_io.h"
#include "platform/http/socket_transport.h"

namespace platform::http::internal {

class Http1Io {
 public:
  virtual ~Http1Io() = default;
  // See SocketTransport for the blocking members.
  virtual std::size_t ReadSome(char* data, std::size_t size, Clock::time_point deadline,
                               std::error_code& error) = 0;
  virtual bool WriteAll(const iovec* pieces, std::size_t count, bool more) = 0;
  virtual bool SendFile(int file, std::int64_t offset, std::int64_t length) = 0;
  virtual bool PeerClosed() = 0;
  virtual void TrySend(std::string_view data) = 0;
  // Files go out without a read-ahead buffer (sendfile).
  virtual bool ZeroCopyFiles() const = 0;
  // FileTransfer::Step, Pursue and Complete over this transport.
  virtual IoStatus Step(FileTransfer& transfer, std::int64_t budget) = 0;
  virtual IoStatus Pursue(FileTransfer& transfer, std::chrono::milliseconds keep_up) = 0;
  virtual bool Complete(FileTransfer& transfer, std::chrono::milliseconds stall) = 0;
};

template <class Transport>
class TransportIo final : public Http1Io {
 public:
  explicit TransportIo(Transport& transport) : transport_(transport) {}
  std::size_t ReadSome(char* data, std::size_t size, Clock::time_point deadline,
                       std::error_code& error) override {
    return transport_.ReadSome(data, size, deadline, error);
  }
  bool WriteAll(const iovec* pieces, std::size_t count, bool more) override {
    return transport_.WriteAll(pieces, count, more);
  }
  bool SendFile(int file, std::int64_t offset, std::int64_t length) override {
    return transport_.SendFile(file, offset, length);
  }
  bool PeerClosed() override { return transport_.PeerClosed(); }
  void TrySend(std::string_view data) override { transport_.TrySend(data); }
  bool ZeroCopyFiles() const override { return Transport::kZeroCopyFiles; }
  IoStatus Step(FileTransfer& transfer, std::int64_t budget) override {
    return transfer.Step(transport_, budget);
  }
  IoStatus Pursue(FileTransfer& transfer, std::chrono::milliseconds keep_up) override {
    return transfer.Pursue(transport_, keep_up);
  }
  bool Complete(FileTransfer& transfer, std::chrono::milliseconds stall) override {
    return transfer.Complete(transport_, stall);
  }

 private:
  Transport& transport_;
};

}  // namespace platform::http::internal
