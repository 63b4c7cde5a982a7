// The worker pool's bound: threads up to the cap, a bounded queue, refusal
// beyond both.
#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace platform::http::internal
