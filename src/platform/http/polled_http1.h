// A plain HTTP/1.1 connection as the reactor drives it: the stepwise
// members of Http1Connection behind the reactor's ReactorConnection.
// Internal to the server implementation.
#pragma once

#include <atomic>
#include <utility>

#include "platform/http/connection_stats.h"
#include "platform/http/http1_connection.h"
#include "platform/http/reactor_connection.h"
#include "platform/http/server.h"

namespace platform::http::internal {

// A plain HTTP/1.1 connection driven by the reactor; owns its transport
// and counts itself under the stats' open_http1.
template <class Transport>
class PolledHttp1 final : public ReactorConnection {
 public:
  template <class... TransportArgs>
  PolledHttp1(const Handler& handler, const ServerOptions& options, ConnectionInfo info,
              const std::atomic<bool>* stopping, TransportArgs&&... transport_args)
      : stats_(options.stats.get()),
        transport_(std::forward<TransportArgs>(transport_args)...),
        http_(transport_, handler, options, std::move(info), stopping) {
    if (stats_) stats_->open_http1.fetch_add(1, std::memory_order_relaxed);
  }
  ~PolledHttp1() override {
    if (stats_) stats_->open_http1.fetch_sub(1, std::memory_order_relaxed);
  }
  PolledHttp1(const PolledHttp1&) = delete;
  PolledHttp1& operator=(const PolledHttp1&) = delete;

  Next OnReadable() override { return http_.PollHeader(); }
  Next Serve(Seat seat) override { return http_.ServeReady(seat); }
  bool MidRequest() const override { return http_.MidRequest(); }
  bool LingerOnClose() const override { return http_.LingerOnClose(); }
  bool ResetOnClose() const override { return http_.ResetOnClose(); }
  void RefuseBusy() override { http_.RefuseBusy(); }
  Next OnSendable() override { return http_.ContinueTransfer(); }
  bool SendWantsRead() const override { return http_.TransferWantsRead(); }
  bool SendReadsDisk() const override { return http_.TransferReadsDisk(); }
  bool EdgeTriggered() const override { return true; }
  bool InputDrained() const override { return transport_.Drained(); }

 private:
  ConnectionStats* stats_;
  Transport transport_;
  Http1Connection<Transport> http_;
};

}  // namespace platform::http::internal
