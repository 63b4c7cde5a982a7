// Reactor state that only the thread running the reactor's loop may touch,
// checked on every access where DCHECK is on (debug and the sanitizer
// builds); Release keeps the bare value. The loop moves between the
// reactor's two threads (the watch takes it over from a seated request that
// stays, see Seats in reactor.h), so its owner is no fixed thread but the
// one that runs the loop now: the one whose loop_here names the reactor,
// and not while it serves a seated request or task (seat_here), since the
// watch may take the loop from it at any moment then. Internal to the
// reactor.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <utility>

namespace platform::http::internal {

class Reactor;

// The reactor whose loop runs on this thread, if any, and the turn of the
// seated request or task running on it (0: none). Once the watch moves the
// turn on, the loop has left this thread.
extern constinit thread_local const Reactor* loop_here;
extern constinit thread_local std::uint64_t seat_here;

// Whether this thread runs `reactor`'s loop now, outside a seated turn.
inline bool RunsLoop(const Reactor* reactor) { return loop_here == reactor && seat_here == 0; }

// A value of `owner`'s loop: constructed and destroyed anywhere, touched
// only where RunsLoop(owner).
template <class T>
class LoopOwned {
 public:
  template <class... Args>
  explicit LoopOwned([[maybe_unused]] const Reactor* owner, Args&&... args)
      : value_(std::forward<Args>(args)...) {
#if DCHECK_IS_ON()
    owner_ = owner;
#endif
  }
  LoopOwned(const LoopOwned&) = delete;
  LoopOwned& operator=(const LoopOwned&) = delete;

  T& operator*() {
    Check();
    return value_;
  }
  const T& operator*() const {
    Check();
    return value_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  void Check() const {
#if DCHECK_IS_ON()
    DCHECK(RunsLoop(owner_)) << "reactor state touched off the thread that runs its loop";
#endif
  }

#if DCHECK_IS_ON()
  const Reactor* owner_ = nullptr;
#endif
  T value_;
};

}  // namespace platform::http::internal
