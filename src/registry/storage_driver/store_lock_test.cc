/*
 * Checks the two file locks under real contention: threads of one process, a forked child, and a
 * file renamed while a second thread waits for it. Each test builds a TempStore first, because the
 * locks need its directory. Blocking is observed through an atomic flag that a waiter thread sets
 * once it has the lock: the flag must still be false after a short sleep, and the waiter is joined
 * only after the holder lets go.
 */
#include "registry/storage_driver/store_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using testing::TempStore;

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
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The fork comes before any lock is opened, so child and parent use separate open file
  // descriptions; an inherited descriptor would share the lock instead of conflicting.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so its copy of the TempStore never deletes the directory the
  // parent still uses; the kernel closes the descriptor and thereby drops the lock.
  if (pid == 0) {
    StoreLock lock(StoreLock::Mode::kExclusive);
    char c = lock.held() ? 'L' : 'E';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until told
    ::_exit(0);
  }
  char c = 0;
  // Waiting for this byte ensures that the child holds the lock before the waiter starts.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    StoreLock lock(StoreLock::Mode::kShared);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  (void)!::write(to_child[1], "x", 1);
  waiter.join();
  EXPECT_TRUE(got.load());
  int status = 0;
  ::waitpid(pid, &status, 0);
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

}  // namespace
}  // namespace storage_driver
