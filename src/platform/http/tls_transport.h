// Byte transport of one TLS connection. It offers the members of
// SocketTransport (blocking with deadlines, for the HTTP/1.1 connection
// template while a worker serves a request), a handshake in non-blocking
// steps and non-blocking reads and writes (for the reactor and the HTTP/2
// session). Internal to the server implementation.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/http/send_queue.h"
#include "platform/http/session_io.h"
#include "platform/http/socket_transport.h"

struct bio_st;
struct ssl_st;

namespace platform::http {
class TlsContext;
}

namespace platform::http::internal {

class TlsTransport : public SessionIo {
 public:
  // Takes a connected socket (switched to non-blocking mode; the caller
  // keeps the descriptor) and starts a server-side TLS connection on it.
  // Application bytes moved are added to `stats` when given.
  TlsTransport(int fd, const TlsContext& context, std::chrono::milliseconds write_stall_timeout,
               ConnectionStats* stats = nullptr);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Advances the handshake without waiting: kOk once it is done, kWantRead
  // or kWantWrite to call again at that readiness, kError when it failed
  // (`error` says why).
  IoStatus HandshakeStep(std::string& error);
  // Bytes wait inside the transport (decrypted, or read ahead from the
  // socket), which no readiness of the socket will announce.
  bool HasPending() const;
  // No input waits unannounced: the last read from the socket took all it
  // held, and none waits inside the transport.
  bool InputDrained() const { return socket_drained_ && !HasPending(); }
  // The ALPN protocol chosen ("h2", "http/1.1"), or empty.
  std::string Protocol() const;
  // The certificates the client presented, DER, leaf first.
  std::vector<std::string> PeerCertificates() const;

  // The members of SocketTransport.
  std::size_t ReadSome(char* data, std::size_t size, Clock::time_point deadline,
                       std::error_code& error);
  bool WriteAll(const iovec* pieces, std::size_t count, bool more);
  bool SendFile(int file, std::int64_t offset, std::int64_t length);
  bool PeerClosed();
  void TrySend(std::string_view data);
  // Files are read and encrypted: no zero-copy path.
  static constexpr bool kZeroCopyFiles = false;

  // SessionIo.
  int Fd() const override { return fd_; }
  IoStatus Read(char* data, std::size_t size, std::size_t& got) override;
  IoStatus Write(const char* data, std::size_t size, std::size_t& written) override;
  bool Pending() const override { return HasPending(); }

 private:
  // What a failed SSL_read or SSL_write with `result` means.
  IoStatus Failure(int result);
  // Sees each read of the socket (a BIO callback), for InputDrained.
  static long ObserveSocket(bio_st* bio, int operation, const char* data, std::size_t length,
                            int argi, long argl, int result, std::size_t* processed);
  bool WriteBlocking(const char* data, std::size_t size);

  int fd_;
  ssl_st* ssl_ = nullptr;
  std::chrono::milliseconds write_stall_timeout_;
  ConnectionStats* stats_;
  SendQueue send_queue_;
  bool broken_ = false;
  bool read_blocked_ = false;   // the last read wanted more from the socket
  bool socket_drained_ = true;  // the last read of the socket came back short
  std::string stash_;           // bytes read by PeerClosed, served first by reads
  std::string staging_;
};

}  // namespace platform::http::internal
