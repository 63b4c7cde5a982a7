// What the reactor's sources share (reactor.cc: connections and the loop;
// reactor_seats.cc: the seat and the watch; reactor_accept.cc: accepting).
// Internal to the reactor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/http/reactor.h"

namespace platform::http::internal {

// The reactor whose loop runs on this thread, if any, and the turn of the
// seated request or task running on it (0: none). Once the watch moves the
// turn on, the loop has left this thread.
extern constinit thread_local const Reactor* loop_here;
extern constinit thread_local std::uint64_t seat_here;

// Tests only: called by Hand on a seated turn between raising
// handed_unwoken_ and reading the turn, standing in for the thread being
// preempted there. Null otherwise.
extern std::atomic<void (*)()> hand_pause;

// The listening socket's tag in the epoll set (the wake-up descriptor's is
// null, a connection's its entry).
extern char listen_tag;

struct Reactor::Entry {
  // kHeld: a resident connection that ended, waiting for its release.
  // kSending: the end of a reply waits here for its socket (no handler
  // runs; each piece goes out on the seat or a worker); at a
  // stop it is in progress, like a busy one.
  enum class State { kWaiting, kBusy, kSending, kLingering, kHeld };
  Entry(int socket, std::unique_ptr<ReactorConnection> polled)
      : fd(socket), connection(std::move(polled)) {}
  int fd;
  std::unique_ptr<ReactorConnection> connection;  // none while lingering
  State state = State::kWaiting;
  // No request served yet. At a stop such a connection is still served its
  // first request (it was queued before the stop, or handed over from the
  // listener's queue), as is one whose next request has begun to arrive
  // (mid_request), if the header is whole within kStopHeaderWait: closing
  // either at once would fail a request the client already sent. Only
  // connections idle between requests close at once.
  bool first_request = true;
  bool mid_request = false;
  // Handed back with its request read but not served: the loop passed to
  // another thread before the reactor's seat came to it.
  bool unserved = false;
  bool registered = false;   // with epoll
  bool unannounced = false;  // in unannounced_ (once at most)
  // What is registered now: kEdgeInput while an edge-triggered connection
  // waits (see ReactorConnection::EdgeTriggered), kParked while its request
  // is served after input arrived for it, otherwise a one-shot mask.
  std::uint32_t armed = 0;
  std::multimap<Clock::time_point, Entry*>::iterator timer;
  bool timed = false;
};

}  // namespace platform::http::internal
