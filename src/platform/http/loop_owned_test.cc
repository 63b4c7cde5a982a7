// The loop's ownership check follows the loop, not a thread: it passes on
// whichever thread runs the reactor's loop, and fails anywhere else,
// including that thread while it serves a seated turn.
#include "platform/http/loop_owned.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::http::internal {
namespace {

// Runs `body` as if this thread ran the loop of `reactor` (seated turn
// `seat`, 0 for none), as Reactor::Loop and ServeSeated mark it.
template <class Body>
void AsLoop(const Reactor* reactor, std::uint64_t seat, Body body) {
  loop_here = reactor;
  seat_here = seat;
  body();
  loop_here = nullptr;
  seat_here = 0;
}

TEST(LoopOwnedTest, OnlyTheThreadRunningTheLoopTouchesItsState) {
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "the check is compiled away here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Never dereferenced: only compared with loop_here.
  const auto* reactor = reinterpret_cast<const Reactor*>(&loop_here);
  const auto* other = reinterpret_cast<const Reactor*>(&seat_here);
  LoopOwned<int> owned(reactor, 1);

  // The loop passes between threads: each may touch it while it runs it.
  AsLoop(reactor, 0, [&] { *owned = 2; });
  std::thread([&] { AsLoop(reactor, 0, [&] { *owned = 3; }); }).join();
  AsLoop(reactor, 0, [&] { EXPECT_EQ(*owned, 3); });

  const char* kOff = "off the thread that runs its loop";
  EXPECT_DEATH(*owned = 4, kOff);                               // no loop here
  EXPECT_DEATH(AsLoop(other, 0, [&] { *owned = 4; }), kOff);    // another reactor's
  EXPECT_DEATH(AsLoop(reactor, 7, [&] { *owned = 4; }), kOff);  // a seated turn
}

}  // namespace
}  // namespace platform::http::internal
