#include "registry/storage_driver/store_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using testing::TempStore;

// Another process holding the store lock exclusively until Release().
class HoldingProcess {
 public:
  HoldingProcess() {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent_[0]);
      ::close(to_child_[1]);
      StoreLock lock(StoreLock::Mode::kExclusive);
      char c = lock.held() ? 'L' : 'E';
      (void)!::write(to_parent_[1], &c, 1);
      (void)!::read(to_child_[0], &c, 1);  // hold until the pipe closes
      ::_exit(0);
    }
    // The parent keeps only its own ends: a child that dies before it
    // answers ends the read instead of leaving it waiting.
    ::close(to_parent_[1]);
    ::close(to_child_[0]);
    char c = 0;
    holds_ = pid_ > 0 && ::read(to_parent_[0], &c, 1) == 1 && c == 'L';
  }
  ~HoldingProcess() {
    Release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(to_parent_[0]);
  }
  bool holds() const { return holds_; }
  // The child holds until its pipe closes.
  void Release() {
    if (to_child_[1] >= 0) ::close(to_child_[1]);
    to_child_[1] = -1;
  }

 private:
  int to_child_[2] = {-1, -1}, to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holds_ = false;
};

// Threads 1 and 3 lock exclusively and add 100, threads 0 and 2 lock shared and add 1. An
// exclusive holder must therefore find 0, while a shared one may find 1 but never 100 or more.
TEST(StoreLockTest, ExclusiveExcludesThreadsOfOneProcess) {
  TempStore store;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        StoreLock lock(t % 2 ? StoreLock::Mode::kExclusive : StoreLock::Mode::kShared);
        ASSERT_TRUE(lock.held());
        if (t % 2) {
          if (inside.fetch_add(100) != 0) overlap = true;
          // Yielding inside the lock gives other threads a chance to run into the critical section
          // if the lock failed to keep them out.
          std::this_thread::yield();
          inside.fetch_sub(100);
        } else {
          if (inside.fetch_add(1) >= 100) overlap = true;
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(store.Exists(kStoreLockFile));
  // The lock file lies in the store root and must not show up as an entry of the listing.
  EXPECT_TRUE(ListVmsDir().empty());
}

TEST(StoreLockTest, ExclusiveExcludesAnotherProcess) {
  TempStore store;
  HoldingProcess holder;
  ASSERT_TRUE(holder.holds());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    StoreLock lock(StoreLock::Mode::kShared);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  holder.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

// A holder that never lets go (a stopped process, a lost host's lock the
// file system still keeps): the waiter gives up at its limit with an error
// that says so, and a holder that lets go in time is waited for.
TEST(StoreLockTest, WaitEndsAtItsLimitWithAClearError) {
  TempStore store;
  HoldingProcess holder;
  ASSERT_TRUE(holder.holds());
  for (auto mode : {StoreLock::Mode::kShared, StoreLock::Mode::kExclusive}) {
    auto start = std::chrono::steady_clock::now();
    StoreLock lock(mode, std::chrono::milliseconds(300));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(lock.held());
    ASSERT_TRUE(lock.error().has_value());
    EXPECT_EQ(lock.error()->code, std::errc::timed_out);
    EXPECT_NE(lock.error()->text.find(kStoreLockFile), std::string::npos) << lock.error()->text;
    EXPECT_NE(lock.error()->text.find("not free within"), std::string::npos) << lock.error()->text;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Release();
  });
  StoreLock lock(StoreLock::Mode::kExclusive, std::chrono::seconds(30));
  EXPECT_TRUE(lock.held()) << (lock.error() ? lock.error()->text : "");
  release.join();
}

TEST(NamedFileLockTest, WaiterNeverHoldsARenamedInode) {
  TempStore store;
  store.MakeDir("images_dir");
  std::string tmp = store.Path("images_dir/a.upload");
  NamedFileLock first;
  ASSERT_FALSE(first.Acquire(tmp));
  std::atomic<bool> acquired{false};
  ino_t waiter_inode = 0;
  std::thread waiter([&] {
    NamedFileLock second;
    ASSERT_FALSE(second.Acquire(tmp));
    struct stat st;
    ::fstat(second.fd(), &st);
    waiter_inode = st.st_ino;
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  struct stat held;
  ::fstat(first.fd(), &held);
  // Renaming before the release matters: the waiter wakes with a lock on the moved inode, finds no
  // file under the temporary name, and must loop and create one. The old inode lives on as "a", so
  // its number cannot be reused and the comparison below is meaningful.
  ASSERT_EQ(::rename(tmp.c_str(), store.Path("images_dir/a").c_str()), 0);
  first.Release();
  waiter.join();
  EXPECT_NE(waiter_inode, held.st_ino);  // a fresh file under the temporary name
}

// Descriptors of this process open on `path`.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

// While another holds the file, a waiter keeps it closed (on CephFS an open
// descriptor of another client stalls the holder's writes), ends its wait
// when told the lock is no longer needed, and gives up on a holder whose file
// stops growing.
TEST(NamedFileLockTest, WaiterKeepsTheFileClosedAndEndsItsWaitWhenToldOrStalled) {
  TempStore store;
  store.MakeDir("images_dir");
  std::string tmp = store.Path("images_dir/b.upload");
  NamedFileLock holder;
  ASSERT_FALSE(holder.Acquire(tmp));
  ASSERT_EQ(OpenDescriptorsOf(tmp), 1);

  std::atomic<bool> done{false};
  std::atomic<int> open_while_waiting{0};
  NamedFileLock::Wait wait;
  wait.check_every = std::chrono::milliseconds(10);
  wait.try_every = std::chrono::milliseconds(50);
  wait.not_needed = [&] {
    open_while_waiting = std::max(open_while_waiting.load(), OpenDescriptorsOf(tmp) - 1);
    return done.load();
  };
  std::thread finisher([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(::write(holder.fd(), "x", 1), 1);  // still growing
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
  });
  NamedFileLock waiter;
  auto acquired = waiter.Acquire(tmp, wait);
  finisher.join();
  ASSERT_TRUE(acquired.ok()) << acquired.error->text;
  EXPECT_EQ(acquired.value, NamedFileLock::Outcome::kNotNeeded);
  EXPECT_EQ(waiter.fd(), -1);
  EXPECT_EQ(open_while_waiting.load(), 0);

  wait.not_needed = [] { return false; };
  wait.stall_limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto stalled = waiter.Acquire(tmp, wait);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error->code, std::errc::timed_out);
  EXPECT_NE(stalled.error->text.find("has not written to it"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(waiter.fd(), -1);
}

// A partial body nobody holds is removed; one an upload is receiving stays.
TEST(NamedFileLockTest, RemoveUnheldFileRemovesOnlyWhatNobodyHolds) {
  TempStore store;
  store.MakeDir("images_dir");
  std::string held = store.Path("images_dir/held.upload");
  std::string left = store.Path("images_dir/left.upload");
  NamedFileLock receiving;
  ASSERT_FALSE(receiving.Acquire(held));
  store.Write("images_dir/left.upload", "partial");
  struct Case {
    std::string path;
    bool removed;
  };
  for (const Case& c :
       {Case{held, false}, Case{left, true}, Case{store.Path("images_dir/none.upload"), false}}) {
    auto result = RemoveUnheldFile(c.path);
    ASSERT_TRUE(result.ok()) << result.error->text;
    EXPECT_EQ(result.value, c.removed) << c.path;
  }
  EXPECT_TRUE(store.Exists("images_dir/held.upload"));
  EXPECT_FALSE(store.Exists("images_dir/left.upload"));
}

}  // namespace
}  // namespace storage_driver
