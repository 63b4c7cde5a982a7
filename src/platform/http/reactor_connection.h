// How the reactor (reactor.h) and the connections it drives speak to each
// other: what a connection answers after each step (Next), where a request
// is served (Seat), what the reactor gives a connection (ReactorHooks) and
// what it asks of one (ReactorConnection). Knows no protocol: the
// protocols include this, never the other way round. Internal to the
// server implementation.
#pragma once

#include <functional>
#include <optional>

#include "platform/http/clock.h"

namespace platform::http::internal {

class WorkerPool;

// What a connection needs next.
enum class Next {
  kWait,   // more request bytes from the peer
  kServe,  // a worker: a whole request header (or an error to answer) is in
  kClose,  // nothing: the connection ends
  // A connection that stays in the reactor while its requests run (see
  // ReactorConnection::Resident) ended, waiting for its handlers; it asks
  // to be closed when they are done (ReactorHooks::release).
  kHold,
  // From a worker: the handler returned with the end of its reply still to
  // send; the reactor continues it (ReactorConnection::OnSendable).
  kSend,
};

// Where a request is served: on a pool worker, or on the reactor's own
// thread (reactor.h), which never waits for a client.
enum class Seat { kWorker, kReactor };

// What the reactor gives a connection that stays in it while its requests
// run (see ReactorConnection::Resident).
struct ReactorHooks {
  // Any thread: asks the reactor thread to call OnReadable soon (a handler
  // queued output or read input). Valid until the connection is released.
  std::function<void()> wake;
  // Any thread, once: the connection has ended and no handler of it runs;
  // the reactor closes and destroys it. Nothing of the connection may be
  // touched by the caller afterwards.
  std::function<void()> release;
  // The pool that runs the connection's handlers; refusals are the
  // connection's to answer.
  WorkerPool* pool = nullptr;
  // Reactor thread, while the connection is woken: runs a handler task on
  // the reactor's seat (see Seats) after the connection's turn, or says
  // false, and the caller posts it to the pool.
  std::function<bool(std::function<void()>&)> seat;
};

// A connection as the reactor drives it: the reactor knows every protocol
// (plain HTTP/1.1 in polled_http1.h, TLS with HTTP/1.1 or HTTP/2 in
// tls_connection.h) only through this.
class ReactorConnection {
 public:
  virtual ~ReactorConnection() = default;
  // Reactor thread: reads what arrived, without waiting. A resident
  // connection does all its socket work here (it was readable, writable,
  // woken, or its deadline passed) and answers kWait or kHold.
  virtual Next OnReadable() = 0;
  // A worker, or the reactor's own thread (see Seats above): serves the
  // request(s) whose header is in.
  virtual Next Serve(Seat seat) = 0;
  // Bytes of the next request have arrived (its header-read limit runs).
  virtual bool MidRequest() const = 0;
  // Closing should linger: stop sending, read input away, then close.
  virtual bool LingerOnClose() const = 0;
  // Closing should reset the connection instead: its reply broke off (its
  // client stalled past the limit) with bytes that will not be delivered.
  virtual bool ResetOnClose() const { return false; }
  // Reactor thread: every worker is busy and the wait queue is full. The
  // connection sends a short refusal without waiting; it then closes.
  virtual void RefuseBusy() {}
  // Reactor thread, before waiting to read. Edge-triggered: the reactor
  // registers the socket once for input and is told only of input that
  // arrives after that, so between requests it costs no system call; it
  // asks InputDrained before waiting. Otherwise (HTTP/2 sessions, which
  // wait for output too) it waits for one readiness at a time.
  virtual bool EdgeTriggered() const { return false; }
  // Edge-triggered connections: no input waits that no readiness would
  // announce (the last read took all the socket held, and nothing read
  // ahead waits inside the connection).
  virtual bool InputDrained() const { return true; }
  // Reactor thread, before waiting: what to wait for.
  virtual bool WantsReadable() const { return true; }
  virtual bool WantsWritable() const { return false; }
  // The connection's own time limit for this wait, instead of the reactor's
  // header and idle limits. What passing it means: see Resident.
  virtual std::optional<Clock::time_point> Deadline() const { return std::nullopt; }
  // A resident connection stays in the reactor while its requests run on
  // the pool (HTTP/2): passing its Deadline calls OnReadable instead of
  // closing it, and it closes only through ReactorHooks::release.
  virtual bool Resident() const { return false; }
  // Reactor thread, as the server stops: a resident connection finishes
  // what runs and answers kWait or kHold; `cut`: it ends at once (its
  // handlers see their streams closed) and answers kHold. Also when its
  // socket can no longer be waited on.
  virtual Next OnStop(bool /*cut*/) { return Next::kClose; }
  // Called once when the reactor takes the connection.
  virtual void Attach(ReactorHooks /*hooks*/) {}
  // After Serve (or this) said kSend, the socket is ready (see
  // SendWantsRead) for more of the reply: the reactor calls this on its
  // own thread when the piece reads no uncached page (SendReadsDisk), else
  // Serve again, on the seat or a worker (this when neither is free).
  // Either sends without waiting: kSend while bytes remain, then what
  // follows the reply (kWait, kServe or kClose).
  virtual Next OnSendable() { return Next::kClose; }
  // While sending: the transport waits to read (TLS), not to write.
  virtual bool SendWantsRead() const { return false; }
  // While sending: the next piece may wait for the disk (its file's pages
  // are not all cached), so it goes out on the seat or a worker.
  virtual bool SendReadsDisk() const { return true; }
};

}  // namespace platform::http::internal
