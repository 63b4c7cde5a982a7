/*
 * Carries one accepted connection from its first byte to an HTTP session, with phase_ deciding
 * what each call from the reactor does. OnReadable peeks at the first byte, steps the handshake,
 * and then feeds the HTTP/1.1 connection or the HTTP/2 session that ALPN selected. The phase moves
 * forward only, and the const queries derive their answers from it and from flags the last step
 * left behind. Attach must have stored the hooks before the handshake can finish with h2, because
 * the session is started with them.
 */
#include "platform/http/tls_connection.h"

#include <glog/logging.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <utility>

namespace platform::http::internal {

namespace {

constexpr std::string_view kPlainRefusal =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nThis port serves HTTPS: the request was sent as plain HTTP.\n";

// Rounds of reading one readiness may take from a connection whose
// transport still holds decrypted bytes.
constexpr int kPendingRounds = 4;

}  // namespace

PolledTls::PolledTls(int fd, std::string remote_addr, const TlsContext& context,
                     const Handler& handler, const ServerOptions& options,
                     const std::atomic<bool>* stopping)
    : fd_(fd),
      remote_addr_(std::move(remote_addr)),
      handler_(handler),
      options_(options),
      stopping_(stopping),
      stats_(options.stats.get()),
      handshake_deadline_(Clock::now() + context.HandshakeTimeout()),
      transport_(fd, context, options.stall_timeout, options.stats.get()) {
  CountAs(&ConnectionStats::open_tls_handshaking);
}

PolledTls::~PolledTls() {
  // A connection destroyed before its handshake finished counts as failed, which includes refused
  // plain HTTP requests and peers that left without sending anything.
  if (stats_ != nullptr && (phase_ == Phase::kSniff || phase_ == Phase::kHandshake)) {
    stats_->tls_handshakes_failed.fetch_add(1, std::memory_order_relaxed);
  }
  CountAs(nullptr);
}

// counted_ remembers the gauge this connection is in, so each move takes one off the old and adds
// one to the new. After an h2 handshake, open_tls_handshaking drops by 1 and open_http2 rises by
// 1.
void PolledTls::CountAs(std::atomic<std::int64_t> ConnectionStats::*counter) {
  if (stats_ == nullptr) return;
  if (counted_ != nullptr) (stats_->*counted_).fetch_sub(1, std::memory_order_relaxed);
  counted_ = counter;
  if (counted_ != nullptr) (stats_->*counted_).fetch_add(1, std::memory_order_relaxed);
}

Next PolledTls::OnReadable() {
  switch (phase_) {
    case Phase::kSniff:
      return Sniff();
    case Phase::kHandshake:
      return Handshake();
    case Phase::kHttp1:
      return PollHttp1();
    case Phase::kHttp2:
      return FromSession(http2_->Pump());
  }
  return Next::kClose;
}

Next PolledTls::Sniff() {
  // A TLS handshake record starts with 0x16; a plain request line with an
  // upper-case method.
  unsigned char first = 0;
  // Peeking leaves the byte in the socket, since the handshake must read the record from its
  // start.
  ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Next::kWait;
  if (n != 1) return Next::kClose;
  if (std::isupper(first) != 0) {
    ::send(fd_, kPlainRefusal.data(), kPlainRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The request is still unread in the socket, and closing then can make TCP reset the
    // connection and lose the refusal.
    linger_ = true;
    return Next::kClose;
  }
  phase_ = Phase::kHandshake;
  // The peeked bytes have been announced already and an edge-triggered socket may not announce
  // them again, so the handshake starts in the same turn.
  return Handshake();
}

Next PolledTls::Handshake() {
  std::string error;
  switch (transport_.HandshakeStep(error)) {
    case IoStatus::kWantRead:
      handshake_wants_write_ = false;
      return Next::kWait;
    case IoStatus::kWantWrite:
      handshake_wants_write_ = true;
      return Next::kWait;
    case IoStatus::kOk:
      break;
    default:
      VLOG(1) << "TLS handshake with " << remote_addr_ << " failed: " << error;
      return Next::kClose;
  }
  if (stats_ != nullptr) stats_->tls_handshakes_ok.fetch_add(1, std::memory_order_relaxed);
  // remote_addr_ is empty from here on; the failure log above is its last use.
  ConnectionInfo info{std::move(remote_addr_), true, transport_.PeerCertificates()};
  if (transport_.Protocol() == "h2") {
    phase_ = Phase::kHttp2;
    CountAs(&ConnectionStats::open_http2);
    http2_ = std::make_unique<Http2Session>(transport_, handler_, options_, std::move(info));
    if (!http2_->Start(Http2Host{hooks_.pool, hooks_.seat, hooks_.wake, hooks_.release})) {
      return Next::kHold;
    }
    // Read-ahead may have taken the client's first frames along with the handshake, so the session
    // is pumped without waiting for readiness.
    return FromSession(http2_->Pump());
  }
  phase_ = Phase::kHttp1;
  CountAs(&ConnectionStats::open_tls_http1);
  first_request_deadline_ = Clock::now() + options_.header_read_timeout;
  http1_ = std::make_unique<Http1Connection<TlsTransport>>(transport_, handler_, options_,
                                                           std::move(info), stopping_);
  return PollHttp1();
}

Next PolledTls::PollHttp1() {
  // One call polls at most 1 + kPendingRounds = 5 times, so a client with much buffered input
  // cannot keep the reactor to itself.
  Next next = http1_->PollHeader();
  // Bytes the transport decrypted already are announced by no readiness.
  for (int round = 0; next == Next::kWait && transport_.HasPending() && round < kPendingRounds;
       ++round) {
    next = http1_->PollHeader();
  }
  return next;
}

Next PolledTls::FromSession(Http2Session::Wait wait) {
  wait_ = wait;
  return wait.ended ? Next::kHold : Next::kWait;
}

Next PolledTls::Serve(Seat seat) {
  // From now on Deadline() stops reporting the first-request limit.
  served_ = true;
  return http1_->ServeReady(seat);
}

bool PolledTls::MidRequest() const { return http1_ != nullptr && http1_->MidRequest(); }

bool PolledTls::LingerOnClose() const {
  return linger_ || (http1_ != nullptr && http1_->LingerOnClose());
}

bool PolledTls::ResetOnClose() const {
  if (http2_ != nullptr) return http2_->EndedWithUnsentOutput();
  return http1_ != nullptr && http1_->ResetOnClose();
}

void PolledTls::RefuseBusy() {
  if (http1_ != nullptr) http1_->RefuseBusy();
}

bool PolledTls::WantsReadable() const { return phase_ != Phase::kHttp2 || wait_.read; }

bool PolledTls::WantsWritable() const {
  if (phase_ == Phase::kHandshake) return handshake_wants_write_;
  return phase_ == Phase::kHttp2 && wait_.write;
}

std::optional<Clock::time_point> PolledTls::Deadline() const {
  switch (phase_) {
    case Phase::kSniff:
    case Phase::kHandshake:
      return handshake_deadline_;
    case Phase::kHttp1:
      if (served_) return std::nullopt;  // the reactor's header and idle limits
      return first_request_deadline_;
    case Phase::kHttp2:
      return wait_.deadline;
  }
  return std::nullopt;
}

Next PolledTls::OnStop(bool cut) {
  if (phase_ != Phase::kHttp2) return Next::kClose;
  return FromSession(http2_->Stop(cut));
}

}  // namespace platform::http::internal
