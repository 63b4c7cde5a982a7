#include "platform/http/tls_transport.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/http/tls_context.h"

namespace platform::http::internal {

namespace {

void MakeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Records up to this size are gathered into one write.
constexpr std::size_t kStagingLimit = 64 * 1024;

}  // namespace

TlsTransport::TlsTransport(int fd, const TlsContext& context,
                           std::chrono::milliseconds write_stall_timeout, ConnectionStats* stats)
    : fd_(fd), write_stall_timeout_(write_stall_timeout), stats_(stats), send_queue_(fd) {
  MakeNonBlocking(fd);
  ssl_ = SSL_new(static_cast<SSL_CTX*>(context.Native()));
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) {
    broken_ = true;
  } else {
    BIO* socket = SSL_get_rbio(ssl_);
    BIO_set_callback_arg(socket, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(socket, &TlsTransport::ObserveSocket);
  }
  if (ssl_ != nullptr) SSL_set_accept_state(ssl_);
}

TlsTransport::~TlsTransport() {
  if (ssl_ == nullptr) return;
  if (!broken_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one close_notify attempt, no wait for the reply
  }
  SSL_free(ssl_);
  ERR_clear_error();
}

IoStatus TlsTransport::HandshakeStep(std::string& error) {
  if (broken_) {
    error = "cannot start a TLS connection";
    return IoStatus::kError;
  }
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  // Waiting for more of a record, what is read ahead is announced by the
  // socket's readiness when the rest arrives; once done, bytes read ahead
  // (a request sent with the client's last handshake message) wait inside.
  read_blocked_ = false;
  if (rc == 1) return IoStatus::kOk;
  int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_WANT_READ) {
    read_blocked_ = true;
    return IoStatus::kWantRead;
  }
  if (code == SSL_ERROR_WANT_WRITE) return IoStatus::kWantWrite;
  char text[256] = "connection closed";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  error = text;
  broken_ = true;
  return IoStatus::kError;
}

long TlsTransport::ObserveSocket(BIO* bio, int operation, const char* /*data*/, std::size_t length,
                                 int /*argi*/, long /*argl*/, int result, std::size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* self = reinterpret_cast<TlsTransport*>(BIO_get_callback_arg(bio));
    // Short, nothing (would block), the end or an error: the socket holds
    // no more for now. Reading ahead asks for as much as the buffer takes.
    self->socket_drained_ = result <= 0 || processed == nullptr || *processed < length;
  }
  return result;
}

bool TlsTransport::HasPending() const {
  if (!stash_.empty()) return true;
  if (ssl_ == nullptr) return false;
  // Read ahead, the connection may hold raw bytes of further records. Once
  // a read found too few for a record the socket had nothing more, and its
  // readiness announces the rest.
  return SSL_pending(ssl_) > 0 || (!read_blocked_ && SSL_has_pending(ssl_) == 1);
}

void TlsTransport::TrySend(std::string_view data) {
  std::size_t written = 0;
  Write(data.data(), data.size(), written);
}

std::string TlsTransport::Protocol() const {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), data == nullptr ? 0 : length);
}

std::vector<std::string> TlsTransport::PeerCertificates() const {
  std::vector<std::string> out;
  auto add = [&](X509* cert) {
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    if (length > 0)
      out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  };
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf == nullptr) return out;
  add(leaf);
  // On the server side the chain holds what the client sent after its leaf.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      if (X509_cmp(cert, leaf) != 0) add(cert);
    }
  }
  return out;
}

IoStatus TlsTransport::Failure(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return IoStatus::kClosed;
    default:
      broken_ = true;
      return IoStatus::kError;
  }
}

IoStatus TlsTransport::Read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (!stash_.empty()) {
    got = std::min(size, stash_.size());
    std::copy_n(stash_.data(), got, data);
    stash_.erase(0, got);
    return IoStatus::kOk;
  }
  if (broken_) return IoStatus::kError;
  ERR_clear_error();
  int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (n > 0) {
    read_blocked_ = false;
    got = static_cast<std::size_t>(n);
    Count(stats_, &ConnectionStats::bytes_received, got);
    return IoStatus::kOk;
  }
  IoStatus status = Failure(n);
  read_blocked_ = status == IoStatus::kWantRead;
  return status;
}

IoStatus TlsTransport::Write(const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  if (broken_) return IoStatus::kError;
  if (size == 0) return IoStatus::kOk;
  ERR_clear_error();
  int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (n > 0) {
    written = static_cast<std::size_t>(n);
    Count(stats_, &ConnectionStats::bytes_sent, written);
    send_queue_.Sent(written);
    return IoStatus::kOk;
  }
  IoStatus status = Failure(n);
  if (status == IoStatus::kWantWrite) send_queue_.Full();
  return status;
}

std::size_t TlsTransport::ReadSome(char* data, std::size_t size, Clock::time_point deadline,
                                   std::error_code& error) {
  for (;;) {
    std::size_t got = 0;
    switch (Read(data, size, got)) {
      case IoStatus::kOk:
        return got;
      case IoStatus::kClosed:
        return 0;
      case IoStatus::kWantRead:
        // A deadline of now (the reactor's reads) asks no further wait.
        if (Clock::now() >= deadline || !internal::WaitFor(fd_, POLLIN, deadline)) {
          error = std::make_error_code(std::errc::timed_out);
          return 0;
        }
        break;
      case IoStatus::kWantWrite:
        if (!internal::WaitFor(fd_, POLLOUT, deadline)) {
          error = std::make_error_code(std::errc::timed_out);
          return 0;
        }
        break;
      case IoStatus::kError:
        error = std::make_error_code(std::errc::connection_reset);
        return 0;
    }
  }
}

bool TlsTransport::WriteBlocking(const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t written = 0;
    switch (Write(data, size, written)) {
      case IoStatus::kOk:
        data += written;
        size -= written;
        break;
      case IoStatus::kWantRead:
        if (!internal::WaitFor(fd_, POLLIN, Clock::now() + write_stall_timeout_)) return false;
        break;
      case IoStatus::kWantWrite:
        if (!internal::WaitFor(fd_, POLLOUT, Clock::now() + write_stall_timeout_)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool TlsTransport::WriteAll(const iovec* pieces, std::size_t count, bool /*more*/) {
  // Small pieces (header, chunk lines) are gathered so they share records;
  // large ones go out directly.
  staging_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(pieces[i].iov_base);
    std::size_t size = pieces[i].iov_len;
    if (staging_.size() + size <= kStagingLimit) {
      staging_.append(data, size);
      continue;
    }
    if (!staging_.empty()) {
      if (!WriteBlocking(staging_.data(), staging_.size())) return false;
      staging_.clear();
    }
    if (!WriteBlocking(data, size)) return false;
  }
  if (!staging_.empty() && !WriteBlocking(staging_.data(), staging_.size())) return false;
  staging_.clear();
  return true;
}

bool TlsTransport::SendFile(int file, std::int64_t offset, std::int64_t length) {
  std::vector<char> chunk(256 * 1024);
  while (length > 0) {
    ssize_t n = ::pread(file, chunk.data(), std::min<std::int64_t>(length, chunk.size()), offset);
    if (n <= 0) return false;
    if (!WriteBlocking(chunk.data(), static_cast<std::size_t>(n))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

bool TlsTransport::PeerClosed() {
  if (broken_) return true;
  if (!stash_.empty()) return false;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  if ((p.revents & POLLIN) == 0) return false;
  // Readable may be a close_notify or further request bytes: read a little
  // and keep it for the next read.
  char buffer[16 * 1024];
  std::size_t got = 0;
  switch (Read(buffer, sizeof buffer, got)) {
    case IoStatus::kOk:
      stash_.append(buffer, got);
      return false;
    case IoStatus::kWantRead:
    case IoStatus::kWantWrite:
      return false;
    default:
      return true;
  }
}

}  // namespace platform::http::internal
