// The worker pool's bound: threads up to the cap, a bounded queue, refusal
// beyond both; workers waiting on clients step aside within their own cap.
#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, CapsThreadsQueuesThenRefuses) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int started = 0;
  std::atomic<int> finished{0};
  auto blocking = [&] {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
    ++finished;
  };
  {
    WorkerPool pool(WorkerPoolOptions{.max_threads = 3, .max_queued = 2});
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Post(blocking)) << i;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == 3; }));
    }
    // Three run, two wait: the next is refused and no thread is added.
    EXPECT_FALSE(pool.Post(blocking));
    EXPECT_EQ(pool.Threads(), 3u);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(started, 3);
      release = true;
      changed.notify_all();
    }
  }  // the pool waits for every task it took
  EXPECT_EQ(finished.load(), 5);
}

TEST(WorkerPool, WorkersWaitingOnClientsStepAsideWithinTheirCap) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int started = 0;
  std::atomic<int> finished{0};
  auto run = [&](bool client_wait) {
    return [&, client_wait] {
      std::optional<ClientWait> aside;
      if (client_wait) aside.emplace();
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return release; });
      ++finished;
    };
  };
  auto wait_started = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return started == count; });
  };
  {
    WorkerPool pool(WorkerPoolOptions{.max_threads = 2, .max_queued = 1, .max_aside = 2});
    {
      ClientWait not_a_worker;  // this thread is none of the pool's
      EXPECT_EQ(pool.Aside(), 0u);
    }
    // Three handlers wait on clients: two step aside, the third is past
    // that cap and keeps its place.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.Post(run(true))) << i;
      ASSERT_TRUE(wait_started(i + 1)) << i;
    }
    EXPECT_EQ(pool.Aside(), 2u);
    // One more place serves, then one in the queue, then a refusal.
    EXPECT_TRUE(pool.Post(run(false)));
    ASSERT_TRUE(wait_started(4));
    EXPECT_TRUE(pool.Post(run(false)));
    EXPECT_FALSE(pool.Post(run(false)));
    EXPECT_EQ(pool.Threads(), 4u);  // the serving cap plus the cap aside
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    // Back from aside, the workers beyond the serving cap end.
    for (int i = 0; i < 500 && (finished.load() < 5 || pool.Threads() > 2); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(finished.load(), 5);
    EXPECT_LE(pool.Threads(), 2u);
    EXPECT_EQ(pool.Aside(), 0u);
  }
  EXPECT_EQ(finished.load(), 5);
}

TEST(WorkerPool, TasksRunWhileWorkersBackFromAsideExceedTheCap) {
  // Two handlers wait aside, two more workers start and go idle; then both
  // handlers are back (serving again, beyond the cap with the idle ones). A
  // task posted now is run by an idle worker, not left queued until the
  // surplus ends.
  std::mutex mutex;
  std::condition_variable changed;
  bool back = false, release = false;
  int aside = 0, quick_done = 0;
  std::atomic<bool> ran{false};
  auto slow_client = [&] {
    {
      ClientWait wait;
      std::unique_lock lock(mutex);
      ++aside;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return back; });
    }
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return release; });
  };
  auto quick = [&] {
    std::unique_lock lock(mutex);
    ++quick_done;
    changed.notify_all();
    // Both run at once, so each has a thread of its own.
    changed.wait_for(lock, 10s, [&] { return quick_done == 2; });
  };
  WorkerPool pool(WorkerPoolOptions{.max_threads = 2, .max_queued = 4, .max_aside = 2});
  ASSERT_TRUE(pool.Post(slow_client));
  ASSERT_TRUE(pool.Post(slow_client));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return aside == 2; }));
  }
  ASSERT_TRUE(pool.Post(quick));
  ASSERT_TRUE(pool.Post(quick));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return quick_done == 2; }));
  }
  EXPECT_EQ(pool.Threads(), 4u);
  std::this_thread::sleep_for(50ms);  // the quick ones' workers go idle
  {
    std::lock_guard lock(mutex);
    back = true;
    changed.notify_all();
  }
  for (int i = 0; i < 500 && pool.Aside() > 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(pool.Aside(), 0u);
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  for (int i = 0; i < 250 && !ran; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran.load()) << "a posted task waited behind the workers beyond the cap";
  EXPECT_LE(pool.Threads(), 4u);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
}

}  // namespace
}  // namespace platform::http::internal
