/*
 * Runs a heartbeat against the real clock and counts its beats in an atomic that the callback and
 * the test share. Stop is called from the test or from a helper thread, so a Stop that hangs shows
 * as a timeout. The ten-second limits leave slow machines room.
 */
#include "registry/http_interface/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace http_interface {
namespace {

using namespace std::chrono_literals;

TEST(HeartbeatTest, BeatsEveryPeriodUntilStopped) {
  std::atomic<int> beats{0};
  Heartbeat heartbeat(5ms, [&] { ++beats; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (beats < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  heartbeat.Stop();
  int at_stop = beats;
  EXPECT_GE(at_stop, 3);
  // Six periods of 5 ms, time enough for a surviving thread to beat again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(beats, at_stop) << "a beat happened after Stop returned";
}

TEST(HeartbeatTest, StopWakesALongWaitAtOnce) {
  std::atomic<int> beats{0};
  auto heartbeat = std::make_unique<Heartbeat>(std::chrono::hours(1), [&] { ++beats; });
  // A stop that only looked between rounds would wait an hour here.
  auto stopped = std::async(std::launch::async, [&] { heartbeat->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(beats, 0);
}

TEST(HeartbeatTest, StopDuringABeatWaitsForItAndNoneFollows) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> beats{0};
  Heartbeat heartbeat(1ms, [&, released] {
    // Only the first beat blocks; a second set_value on the promise would throw.
    if (++beats == 1) {
      entered.set_value();
      released.wait();
    }
  });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { heartbeat.Stop(); });
  // A timeout is the wanted result: Stop must still be waiting.
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(beats, 1);
}

}  // namespace
}  // namespace http_interface
