// The life of a connection in the reactor as one table: where it is
// (ConnState), what happens to it (ConnEvent: what the loop sees, what is
// handed to the loop, and what the connection answers a step), and, given
// the few facts a rule names, where it goes and what the reactor does
// (Action). The reactor looks each step up here and performs it; nothing
// else decides a connection's next state. Pure: no sockets, no threads.
// Internal to the reactor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/http/reactor_connection.h"

namespace platform::http::internal {

enum class ConnState : std::uint8_t {
  // Waiting in the epoll set for a request, with a time limit:
  kNew,        // for its first; at a stop it is still served: the client sent
               // it before the stop (or the listener's queue held it), and
               // closing now would fail it
  kNewBegun,   // its first has begun to arrive
  kIdle,       // between requests, nothing of the next read: a stop closes it
  kBegun,      // its next has begun to arrive (the header-read limit runs); at a
               // stop it has kStopHeaderWait to finish its header
  kBusy,       // its request is served (seat or worker) or waits for a worker
  kSending,    // the end of a reply waits for the socket (stall limit)
  kLingering,  // closing: input read away until the peer closes or the linger limit
  kHeld,       // a resident connection that ended, waiting for its release
  kClosed,     // closed and freed (a rule's target only)
  kSame,       // a rule's target only: the state does not change
};

enum class ConnEvent : std::uint8_t {
  // The loop sees:
  kReady,          // epoll reports the socket
  kWoken,          // a handler woke it (ReactorHooks::wake), or input waits in
                   // it that no readiness announces
  kDeadline,       // its time limit passed
  kStop,           // the server stops: once, for each connection with a limit
  kCut,            // the server cuts its connections while this waits for a worker
  kWaitedTooLong,  // it waited kWorkerWait for a worker
  kArmFailed,      // its socket could not be registered with epoll
  kNoWorker,       // no seat or worker was free for a reply's next piece
  // Handed to the loop:
  kAdded,     // a new connection (Reactor::Add)
  kReleased,  // ReactorHooks::release, or a refused socket (Reactor::Refuse)
  kUnserved,  // back with its request read but not served: the loop passed to
              // another thread before the reactor's seat came to it
  // The connection's answer (Next) to the step it was given: OnReadable or
  // OnStop while it waits, Serve while busy, OnSendable while sending.
  kToWait,
  kToServe,
  kToSend,
  kToHold,
  kToClose,
};
inline constexpr std::size_t kConnEvents = static_cast<std::size_t>(ConnEvent::kToClose) + 1;

constexpr ConnEvent Answer(Next next) {
  switch (next) {
    case Next::kWait:
      return ConnEvent::kToWait;
    case Next::kServe:
      return ConnEvent::kToServe;
    case Next::kSend:
      return ConnEvent::kToSend;
    case Next::kHold:
      return ConnEvent::kToHold;
    case Next::kClose:
      break;
  }
  return ConnEvent::kToClose;
}

// What a rule may ask before it applies, each read only when a rule names it.
enum Fact : std::uint8_t {
  kStopping = 1 << 0,   // the loop has seen the stop
  kCutting = 1 << 1,    // the server cuts every connection
  kResident = 1 << 2,   // ReactorConnection::Resident
  kLingers = 1 << 3,    // no connection (a refused socket), or LingerOnClose
  kBegunNow = 1 << 4,   // MidRequest: bytes of its next request have arrived
  kOwnLimit = 1 << 5,   // it has a Deadline of its own
  kReadsDisk = 1 << 6,  // SendReadsDisk: its next piece may wait for the disk
};

enum class Action : std::uint8_t {
  kNothing,
  kPark,          // quiets an edge-triggered registration that reports while busy
  kRead,          // OnReadable; its answer is the next event
  kReadAway,      // reads a lingering connection's input; closes at its end
  kFinish,        // OnStop(cutting); its answer is the next event
  kCutOff,        // shuts the socket and OnStop(cut): it ends, and waits untimed
                  // for its release
  kAdmit,         // the header-read limit from now (kStopHeaderWait at most after
                  // a stop), then reads at once: its request is often there
  kWaitOwn,       // waits until its own Deadline
  kWaitHeader,    // waits, with the header-read limit from now
  kWaitKept,      // waits, under the limit it has
  kRest,          // waits for its next request: the header-read limit when begun
                  // (kBegun), the idle limit otherwise (kStopHeaderWait at most
                  // after a stop)
  kShorten,       // its limit kStopHeaderWait from now at most
  kDispatch,      // untimed, to the seat or a worker, behind those that wait
  kSendHere,      // OnSendable on the loop; its answer is the next event
  kSendAside,     // untimed, to the seat or a worker (Serve continues the
                  // reply); with neither free, kNoWorker follows
  kWaitSend,      // waits for the socket, with the stall limit from now
  kAwaitRelease,  // untimed; it closes at its release
  kRefuse,        // RefuseBusy, then as kLinger
  kLinger,        // ends the connection, shuts the socket for writing and reads
                  // input away for the linger limit
  kClose,
  kReset,  // closes with a reset: its reply broke off (a client that stalled
           // past the limit), and what the kernel still holds of it goes
};

// A set of states.
using States = std::uint16_t;
template <class... S>
constexpr States Of(S... states) {
  return static_cast<States>(((1u << static_cast<unsigned>(states)) | ...));
}
inline constexpr States kWaiting =
    Of(ConnState::kNew, ConnState::kNewBegun, ConnState::kIdle, ConnState::kBegun);
inline constexpr States kAny = 0xffff;

constexpr bool IsWaiting(ConnState state) { return (Of(state) & kWaiting) != 0; }

// A connection in one of `from`, seeing `on`, with every fact of `when` and
// none of `unless`, goes `to` and the reactor does `action`. The first rule
// that applies decides.
struct Rule {
  States from;
  ConnEvent on;
  std::uint8_t when;
  std::uint8_t unless;
  ConnState to;
  Action action;
};

namespace transitions {
using enum ConnState;
using enum ConnEvent;
using enum Action;
inline constexpr States kReading = kWaiting | Of(kHeld);  // OnReadable answers here
inline constexpr States kReplying = Of(kBusy, kSending);  // Serve and OnSendable answer here
inline constexpr States kLive = static_cast<States>(~Of(kLingering, kHeld));  // not ending

// clang-format off
inline constexpr Rule kRules[] = {
  // from                on              when        unless     to          action
  {Of(kBusy),            kReady,         0,          0,         kSame,      kPark},
  {Of(kLingering),       kReady,         0,          0,         kSame,      kReadAway},
  {Of(kSending),         kReady,         kReadsDisk, 0,         kBusy,      kSendAside},
  {Of(kSending),         kReady,         0,          0,         kSame,      kSendHere},
  {Of(kIdle),            kReady,         kStopping,  kResident, kClosed,    kClose},
  {kReading,             kReady,         0,          0,         kSame,      kRead},

  {Of(kIdle),            kWoken,         kStopping,  kResident, kClosed,    kClose},
  {kWaiting,             kWoken,         0,          0,         kSame,      kRead},
  {kAny,                 kWoken,         0,          0,         kSame,      kNothing},

  // A resident connection decides what passing its own limits means.
  {kWaiting,             kDeadline,      kResident,  0,         kSame,      kRead},
  {Of(kSending),         kDeadline,      0,          0,         kClosed,    kReset},
  {kAny,                 kDeadline,      0,          0,         kClosed,    kClose},

  // Resident: finishes what runs; without anything running it ends now.
  {kWaiting,             kStop,          kResident,  0,         kSame,      kFinish},
  {kAny,                 kStop,          kCutting,   0,         kClosed,    kClose},
  {Of(kIdle),            kStop,          0,          0,         kClosed,    kClose},
  {kWaiting,             kStop,          0,          0,         kSame,      kShorten},
  {kAny,                 kStop,          0,          0,         kSame,      kNothing},

  {Of(kBusy),            kCut,           0,          0,         kClosed,    kClose},
  // A refusal, never a further thread.
  {Of(kBusy),            kWaitedTooLong, 0,          0,         kLingering, kRefuse},
  // Its handlers may still run: it closes at its release.
  {kAny,                 kArmFailed,     kResident,  0,         kHeld,      kCutOff},
  {kAny,                 kArmFailed,     0,          0,         kClosed,    kClose},
  {Of(kBusy),            kNoWorker,      0,          0,         kSending,   kSendHere},

  {Of(kNew),             kAdded,         kBegunNow,  0,         kNewBegun,  kAdmit},
  {Of(kNew),             kAdded,         0,          0,         kSame,      kAdmit},
  {kLive,                kReleased,      kLingers,   kCutting,  kLingering, kLinger},
  {kAny,                 kReleased,      0,          0,         kClosed,    kClose},
  // Read before the stop, so served after it.
  {Of(kBusy),            kUnserved,      0,          0,         kSame,      kDispatch},

  {kReading,             kToWait,        kOwnLimit,  0,         kSame,      kWaitOwn},
  // The first bytes of a request: from now on its header has the limit.
  {Of(kNew),             kToWait,        kBegunNow,  0,         kNewBegun,  kWaitHeader},
  {Of(kIdle),            kToWait,        kBegunNow,  0,         kBegun,     kWaitHeader},
  {kReading,             kToWait,        0,          0,         kSame,      kWaitKept},
  {kReplying,            kToWait,        kStopping,  0,         kClosed,    kClose},
  {kReplying,            kToWait,        kBegunNow,  0,         kBegun,     kRest},
  {kReplying,            kToWait,        0,          0,         kIdle,      kRest},

  {kWaiting,             kToServe,       0,          0,         kBusy,      kDispatch},
  {kReplying,            kToServe,       kStopping,  0,         kClosed,    kClose},
  {kReplying,            kToServe,       0,          0,         kBusy,      kDispatch},

  {Of(kBusy),            kToSend,        kCutting,   0,         kClosed,    kClose},
  {kWaiting | kReplying, kToSend,        0,          0,         kSending,   kWaitSend},

  {kReading,             kToHold,        0,          0,         kHeld,      kAwaitRelease},

  {kReading,             kToClose,       kLingers,   0,         kLingering, kLinger},
  {kReplying,            kToClose,       kLingers,   kCutting,  kLingering, kLinger},
  {kAny,                 kToClose,       0,          0,         kClosed,    kClose},
};
// clang-format on

// Where each event's rules begin in kRules (grouped by event, in order).
constexpr std::array<std::size_t, kConnEvents + 1> Index() {
  std::array<std::size_t, kConnEvents + 1> begin{};
  std::size_t row = 0;
  for (std::size_t event = 0; event < kConnEvents; ++event) {
    begin[event] = row;
    while (row < std::size(kRules) && static_cast<std::size_t>(kRules[row].on) == event) ++row;
  }
  begin[kConnEvents] = row;
  return begin;
}
inline constexpr auto kIndex = Index();
static_assert(kIndex[kConnEvents] == std::size(kRules), "rules grouped by event, in order");
}  // namespace transitions

struct Step {
  ConnState to;  // never kSame
  Action action;
  bool ruled = true;  // false: no rule applies (an answer out of turn); it closes
};

// The step of a connection in `state` seeing `event`. `holds(Fact)` says
// whether a fact holds; it is asked only for the facts of the rules tried.
template <class Holds>
constexpr Step StepFor(ConnState state, ConnEvent event, const Holds& holds) {
  using transitions::kIndex;
  using transitions::kRules;
  auto at = static_cast<std::size_t>(event);
  for (std::size_t i = kIndex[at]; i < kIndex[at + 1]; ++i) {
    const Rule& rule = kRules[i];
    if ((rule.from & Of(state)) == 0) continue;
    // The facts it names, the lowest first, until one fails.
    unsigned asked = rule.when | rule.unless;
    bool applies = true;
    for (; asked != 0 && applies; asked &= asked - 1) {
      auto fact = static_cast<Fact>(asked & (~asked + 1));
      applies = holds(fact) == ((rule.when & fact) != 0);
    }
    if (!applies) continue;
    return Step{rule.to == ConnState::kSame ? state : rule.to, rule.action};
  }
  return Step{ConnState::kClosed, Action::kClose, false};
}

}  // namespace platform::http::internal
