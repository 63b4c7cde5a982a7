// HTTP/1.1 on one connection, in the steps the reactor drives: the header
// is read and parsed without waiting (PollHeader); a worker serves the
// request and any further one already received (ServeReady), blocking as
// the exchange needs; a reply's last file piece that the socket did not
// take goes out from the reactor as the client reads (ContinueTransfer),
// after which the connection continues as after any reply. Requests come
// from Http1RequestReader, replies go out through Http1Response. Internal
// to the server implementation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "platform/http/exchange_basics.h"
#include "platform/http/file_transfer.h"
#include "platform/http/http.h"
#include "platform/http/http1_io.h"
#include "platform/http/http1_request.h"
#include "platform/http/reactor_connection.h"
#include "platform/http/server.h"

namespace platform::http::internal {

// How long a worker sends a file piece while the client keeps up before it
// leaves the rest to the reactor: a client on a fast network drains its
// socket well within it, a slow reader does not. On the reactor's thread a
// piece goes out only as far as the socket takes it at once; a client that
// keeps taking more holds the thread, which the reactor's watch then turns
// into a worker.
inline constexpr std::chrono::milliseconds kKeepUpWait{10};

class Http1Session {
 public:
  // `io`, `handler` and `options` outlive the session. `stopping`, when
  // given, is the server's stop flag: once set, the reply in progress is
  // the connection's last.
  Http1Session(Http1Io& io, const Handler& handler, const ServerOptions& options,
               ConnectionInfo info, const std::atomic<bool>* stopping = nullptr);
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  // Reactor thread: reads what has arrived, without waiting, and parses
  // it. kWait asks for more bytes (the caller waits for readability and its
  // deadline); kServe for a worker; kClose.
  Next PollHeader() { return requests_.Poll(); }
  // A worker or the reactor's thread (reactor.h), after PollHeader said
  // kServe: serves that request and any further one already received in
  // full, never waiting for one still to come. kWait once the connection
  // waits for its next request; kClose when it ends; kSend when the
  // reply's last file piece waits for the socket (ContinueTransfer). While
  // that piece is due (after kSend), continues it instead, as
  // ContinueTransfer.
  Next ServeReady(Seat seat = Seat::kWorker);
  // After kSend, at the readiness TransferWantsRead names (a worker, the
  // reactor's seat, or the reactor's thread when neither is free): sends
  // what the socket takes without waiting. kSend while bytes remain; then as after a
  // reply: the next request (kWait, or kServe when it is in already) or
  // kClose.
  Next ContinueTransfer();
  bool TransferWantsRead() const { return transfer_wants_read_; }
  // The next ContinueTransfer may wait for the disk (see
  // FileTransfer::StepReadsDisk).
  bool TransferReadsDisk() const { return transfer_.StepReadsDisk(FileTransfer::kReactorStep); }
  // Instead of ServeReady, when no worker can take the request: a 503 goes
  // out if the socket takes it at once, and the connection then closes.
  void RefuseBusy();

  // Bytes of the next request have arrived: its header-read limit runs.
  bool MidRequest() const { return requests_.Buffered(); }
  // The connection ended with request bytes possibly unread. Closing at
  // once could reset the connection before the peer reads the reply, so the
  // caller should stop sending, read away input for a moment, then close.
  bool LingerOnClose() const { return linger_; }
  // The connection ends because its reply broke off (a stalled client, a
  // failed file): closing should reset it, not deliver what is queued.
  bool ResetOnClose() const { return broken_; }

 private:
  // Serves the request whose header is parsed. False when the connection
  // ends (after the file transfer left, if any).
  bool ServeParsed(Seat seat);
  void WriteErrorAndClose(int status);
  void EndBroken();
  bool StopRequested() const { return stopping_ != nullptr && stopping_->load(); }

  Http1Io& io_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnectionInfo info_;
  const std::atomic<bool>* stopping_;
  Http1RequestReader requests_;
  bool linger_ = false;
  bool broken_ = false;
  // The end of the last reply, continued from the reactor.
  FileTransfer transfer_;
  bool reusable_after_transfer_ = false;
  bool transfer_wants_read_ = false;
};

}  // namespace platform::http::internal
