/*
 * Exercises DirectoryWatcher on real temporary directories. The callback runs on the watcher's
 * thread, so tests pass results back through the locked Events collector, atomics or promises.
 * Expected events are awaited with a generous limit, while absence is shown by a later marker
 * event or a short pause. Several tests cover stopping: repeated, idle, during a callback and by
 * destruction.
 */
#include "platform/watcher/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::watcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "watcher_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects events; waits for one that matches.
class Events {
 public:
  void Add(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Searches all events collected so far, not only new ones, so an event that came before the call
  // counts and the order of waits is free. With a limit of 0 it is a plain look at what has
  // arrived.
  bool WaitFor(const std::string& op, const std::string& path,
               std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e.op == op && e.path == path) return true;
      return false;
    });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST(DirectoryWatcherTest, ReportsEachKindOfChangeOfAnEntry) {
  TempDir dir;
  Events events;
  std::error_code error;
  // Declared after `events`, so it is destroyed first and its thread has ended before the
  // collector goes.
  DirectoryWatcher watcher([&](const Event& e) { events.Add(e); }, error);
  ASSERT_FALSE(error);
  ASSERT_FALSE(watcher.Add(dir.path().string()));
  const std::string file = (dir.path() / "a").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(events.WaitFor(kCreate, file));
  EXPECT_TRUE(events.WaitFor(kWrite, file));
  fs::permissions(file, fs::perms::owner_read);
  EXPECT_TRUE(events.WaitFor(kChmod, file));
  fs::rename(file, dir.path() / "b");
  EXPECT_TRUE(events.WaitFor(kRename, file));
  // A rename reports the old and the new name as separate events.
  EXPECT_TRUE(events.WaitFor(kRename, (dir.path() / "b").string()));
  fs::remove(dir.path() / "b");
  EXPECT_TRUE(events.WaitFor(kRemove, (dir.path() / "b").string()));
}

TEST(DirectoryWatcherTest, ReportsOnlyEntriesDirectlyInsideAWatchedDirectory) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  Events events;
  std::error_code error;
  DirectoryWatcher watcher([&](const Event& e) { events.Add(e); }, error);
  ASSERT_FALSE(watcher.Add(dir.path().string()));
  std::ofstream(dir.path() / "sub" / "deep") << "x";
  std::ofstream(dir.path() / "marker") << "x";
  // Events arrive in order: once the marker is seen, an event for the earlier "deep" would have
  // been collected already, so the 0 ms look below is enough.
  ASSERT_TRUE(events.WaitFor(kCreate, (dir.path() / "marker").string()));
  EXPECT_FALSE(events.WaitFor(kCreate, (dir.path() / "sub" / "deep").string(), 0ms));
  // A second directory on the same watcher reports its own entries.
  ASSERT_FALSE(watcher.Add((dir.path() / "sub").string()));
  std::ofstream(dir.path() / "sub" / "deeper") << "x";
  EXPECT_TRUE(events.WaitFor(kCreate, (dir.path() / "sub" / "deeper").string()));
}

TEST(DirectoryWatcherTest, AddingAMissingDirectoryFails) {
  TempDir dir;
  std::error_code error;
  DirectoryWatcher watcher([](const Event&) {}, error);
  EXPECT_TRUE(watcher.Add((dir.path() / "missing").string()));
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(watcher.Add((dir.path() / "file").string())) << "not a directory";
}

TEST(DirectoryWatcherTest, NoEventAfterStopReturns) {
  TempDir dir;
  std::atomic<int> count{0};
  std::error_code error;
  DirectoryWatcher watcher([&](const Event&) { ++count; }, error);
  ASSERT_FALSE(watcher.Add(dir.path().string()));
  std::ofstream(dir.path() / "before") << "x";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(count, 0);
  watcher.Stop();
  // Stop has joined the thread, so this count can't move any more, though 20 files follow.
  int at_stop = count;
  for (int i = 0; i < 20; ++i) std::ofstream(dir.path() / ("after" + std::to_string(i))) << "x";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count, at_stop);
  watcher.Stop();  // a second stop is harmless
}

TEST(DirectoryWatcherTest, StopWithoutEventsReturnsAtOnce) {
  TempDir dir;
  std::error_code error;
  auto watcher = std::make_unique<DirectoryWatcher>([](const Event&) {}, error);
  ASSERT_FALSE(watcher->Add(dir.path().string()));
  // Runs on another thread so the wait can be timed. With no event queued, only the wake
  // descriptor can end the thread's unlimited poll.
  auto stopped = std::async(std::launch::async, [&] { watcher->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST(DirectoryWatcherTest, StopDuringACallbackWaitsForItAndNoneFollows) {
  TempDir dir;
  std::promise<void> entered;
  std::promise<void> release;
  // std::function needs a copyable callable, and a shared future, unlike a plain one, can be
  // copied into the lambda.
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::error_code error;
  DirectoryWatcher watcher(
      [&, released](const Event&) {
        // Only the first call blocks; a second one would just count up and return, which the final
        // check catches.
        if (++calls == 1) {
          entered.set_value();
          released.wait();
        }
      },
      error);
  ASSERT_FALSE(watcher.Add(dir.path().string()));
  std::ofstream(dir.path() / "a") << "x";  // create and write: more than one event
  // From here the callback is known to be running, so Stop meets an event in delivery.
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { watcher.Stop(); });
  // A timeout is the wanted result: Stop has to wait for the blocked callback.
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls, 1);
}

TEST(DirectoryWatcherTest, DestructionStopsTheThread) {
  TempDir dir;
  std::atomic<int> count{0};
  {
    std::error_code error;
    DirectoryWatcher watcher([&](const Event&) { ++count; }, error);
    ASSERT_FALSE(watcher.Add(dir.path().string()));
  }
  // The watcher's destructor has joined the thread by now, so nothing is left to count this file.
  std::ofstream(dir.path() / "a") << "x";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace platform::watcher
