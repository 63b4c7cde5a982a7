// What the reactor's sources share (reactor.cc: connections and the loop;
// reactor_seats.cc: the seat and the watch; reactor_accept.cc: accepting).
// Internal to the reactor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/http/loop_owned.h"
#include "platform/http/reactor.h"

namespace platform::http::internal {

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
  // Where the loop keeps the connection: its thread only.
  struct Loop {
    State state = State::kWaiting;
    // No request served yet. At a stop such a connection is still served
    // its first request (it was queued before the stop, or handed over
    // from the listener's queue), as is one whose next request has begun
    // to arrive (mid_request), if the header is whole within
    // kStopHeaderWait: closing either at once would fail a request the
    // client already sent. Only connections idle between requests close
    // at once.
    bool first_request = true;
    bool mid_request = false;
    bool registered = false;   // with epoll
    bool unannounced = false;  // in unannounced (once at most)
    // What is registered now: kEdgeInput while an edge-triggered
    // connection waits (see ReactorConnection::EdgeTriggered), kParked
    // while its request is served after input arrived for it, otherwise a
    // one-shot mask.
    std::uint32_t armed = 0;
    std::multimap<Clock::time_point, Entry*>::iterator timer;
    bool timed = false;
  };
  Entry(const Reactor* reactor, int socket, std::unique_ptr<ReactorConnection> polled)
      : fd(socket), connection(std::move(polled)), loop(reactor) {}

  // Fixed: any thread, under mutex_ once the entry is in entries_ (Close
  // shuts it down from there).
  const int fd;
  // The connection is its driver's: the loop's while it waits in the
  // reactor, the seat's or worker's that serves its request while it is
  // busy (handing it back hands it on). None while lingering.
  std::unique_ptr<ReactorConnection> connection;
  // Its driver's too: handed back with its request read but not served
  // (the loop passed to another thread before the reactor's seat came to
  // it); set before Hand, read by the loop after.
  bool unserved = false;
  LoopOwned<Loop> loop;
};

}  // namespace platform::http::internal
