// One accepted connection of a TLS listener, driven by the reactor like a
// plain one: the first byte tells a plain HTTP request (answered with a
// short refusal) from a TLS record, the handshake runs in non-blocking steps
// within the context's time limit, and ALPN then decides:
// - HTTP/1.1: requests as on a plain connection (see Http1Connection); the
//   connection takes a worker only while a request is served, and waits for
//   its first request (header-read limit, from the handshake's end), its
//   next one (idle limit) and a header in the reactor;
// - HTTP/2: the session stays in the reactor (resident), which does its
//   frame I/O; its streams' handlers run on the server's pool.
// Waiting connections hold no thread, whichever phase they are in.
// Internal to the server implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/connection_stats.h"
#include "platform/http/http.h"
#include "platform/http/http1_connection.h"
#include "platform/http/http2_session.h"
#include "platform/http/reactor_connection.h"
#include "platform/http/server.h"
#include "platform/http/tls_context.h"
#include "platform/http/tls_transport.h"

namespace platform::http::internal {

class PolledTls final : public ReactorConnection {
 public:
  // `fd` stays the reactor's; `context`, `handler`, `options` and
  // `stopping` outlive the connection. The handshake limit runs from now.
  PolledTls(int fd, std::string remote_addr, const TlsContext& context, const Handler& handler,
            const ServerOptions& options, const std::atomic<bool>* stopping);
  ~PolledTls() override;
  PolledTls(const PolledTls&) = delete;
  PolledTls& operator=(const PolledTls&) = delete;

  Next OnReadable() override;
  Next Serve(Seat seat) override;
  bool MidRequest() const override;
  bool LingerOnClose() const override;
  bool ResetOnClose() const override;
  void RefuseBusy() override;
  // Not while the handshake waits to write: only input is announced.
  bool EdgeTriggered() const override {
    return phase_ != Phase::kHttp2 && !(phase_ == Phase::kHandshake && handshake_wants_write_);
  }
  bool InputDrained() const override { return transport_.InputDrained(); }
  bool WantsReadable() const override;
  bool WantsWritable() const override;
  std::optional<Clock::time_point> Deadline() const override;
  bool Resident() const override { return phase_ == Phase::kHttp2; }
  Next OnStop(bool cut) override;
  void Attach(ReactorHooks hooks) override { hooks_ = std::move(hooks); }
  Next OnSendable() override { return http1_->ContinueTransfer(); }
  bool SendWantsRead() const override { return http1_->TransferWantsRead(); }
  bool SendReadsDisk() const override { return http1_->TransferReadsDisk(); }

 private:
  enum class Phase { kSniff, kHandshake, kHttp1, kHttp2 };
  Next Sniff();
  Next Handshake();
  Next PollHttp1();
  Next FromSession(Http2Session::Wait wait);
  // Moves this connection's count to another "open" counter of the stats.
  void CountAs(std::atomic<std::int64_t> ConnectionStats::*counter);

  const int fd_;
  std::string remote_addr_;
  const Handler& handler_;
  const ServerOptions& options_;
  const std::atomic<bool>* stopping_;
  ConnectionStats* stats_;
  std::atomic<std::int64_t> ConnectionStats::*counted_ = nullptr;
  ReactorHooks hooks_;

  Phase phase_ = Phase::kSniff;
  Clock::time_point handshake_deadline_;
  Clock::time_point first_request_deadline_;
  bool handshake_wants_write_ = false;
  bool served_ = false;  // a request went to a worker
  bool linger_ = false;

  TlsTransport transport_;
  std::unique_ptr<Http1Connection<TlsTransport>> http1_;
  std::unique_ptr<Http2Session> http2_;  // after transport_: it uses it
  Http2Session::Wait wait_;
};

}  // namespace platform::http::internal
