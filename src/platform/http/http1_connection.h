// HTTP/1.1 on one connection over a given transport (socket_transport.h,
// tls_transport.h): the session (http1_session.h) bound to the transport
// through the Http1Io adapter. Internal to the server implementation;
// handler modules never include it.
//
// The parts, each with its contract:
// - http1_request.h: request headers parsed and bodies streamed (Beast);
// - http1_response.h: reply framing (header, lengths, chunking, files);
// - file_transfer.h: a reply's last file piece sent from the reactor;
// - http1_session.h: the steps the reactor and the workers drive;
// - exchange_basics.h: what HTTP/1.1 and HTTP/2 share.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "platform/http/exchange_basics.h"
#include "platform/http/http1_io.h"
#include "platform/http/http1_session.h"
#include "platform/http/reactor_connection.h"

namespace platform::http::internal {

template <class Transport>
class Http1Connection {
 public:
  // `transport`, `handler` and `options` outlive the connection; see
  // Http1Session for `stopping`.
  Http1Connection(Transport& transport, const Handler& handler, const ServerOptions& options,
                  ConnectionInfo info, const std::atomic<bool>* stopping = nullptr)
      : io_(transport), session_(io_, handler, options, std::move(info), stopping) {}

  // See Http1Session.
  Next PollHeader() { return session_.PollHeader(); }
  Next ServeReady(Seat seat = Seat::kWorker) { return session_.ServeReady(seat); }
  Next ContinueTransfer() { return session_.ContinueTransfer(); }
  bool TransferWantsRead() const { return session_.TransferWantsRead(); }
  bool TransferReadsDisk() const { return session_.TransferReadsDisk(); }
  void RefuseBusy() { session_.RefuseBusy(); }
  bool MidRequest() const { return session_.MidRequest(); }
  bool LingerOnClose() const { return session_.LingerOnClose(); }
  bool ResetOnClose() const { return session_.ResetOnClose(); }

 private:
  TransportIo<Transport> io_;
  Http1Session session_;
};

}  // namespace platform::http::internal
