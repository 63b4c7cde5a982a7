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
#include "platform/http/reactor_transitions.h"

namespace platform::http::internal {

// Tests only: called by Hand on a seated turn between raising
// handed_unwoken_ and reading the turn, standing in for the thread being
// preempted there. Null otherwise.
extern std::atomic<void (*)()> hand_pause;

// The listening socket's tag in the epoll set (the wake-up descriptor's is
// null, a connection's its entry).
extern char listen_tag;

struct Reactor::Entry {
  // Where the loop keeps the connection: its thread only.
  struct Loop {
    ConnState state = ConnState::kNew;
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
  LoopOwned<Loop> loop;
};

}  // namespace platform::http::internal
