/*
 * Tests the size cache in two groups. The first drives caches without a store, one of them the
 * shared instance used from several threads, through set, get, clear and delete. The second puts a
 * temporary store beneath, records changes in its stamp and checks which sizes survive the next
 * Refresh, and whether a size stored with an older mark is refused. Found pairs a size with its
 * found flag, so one comparison covers both.
 */
#include "registry/size_cacher/size_cacher.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace size_cacher {
namespace {

using Found = std::pair<std::int64_t, bool>;

TEST(SizeCacherTest, ZeroTemplateSizeCountsAsAbsentButZeroVersionSizeIsFound) {
  SizeCacher cache;
  EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
  cache.SetVmSize("a", 0);
  // A stored template size of 0 reads back as absent, unlike the version size of 0 below, because
  // 0 stands for an unset Size.
  EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
  cache.SetVersionSize("a", "0", 0);
  EXPECT_EQ(cache.GetVersionSize("a", "0"), Found(0, true));
  cache.SetVmSize("a", 150);
  EXPECT_EQ(cache.GetVmSize("a"), Found(150, true));
  EXPECT_EQ(cache.GetVersionSize("a", "1"), Found(0, false));
}

TEST(SizeCacherTest, ClearKeepsVersionsAndDeleteDropsThem) {
  SizeCacher cache;
  cache.SetVersionSize("a", "0", 100);
  cache.SetVersionSize("a", "1", 150);
  cache.SetVmSize("a", 150);
  cache.ClearCache("a");
  EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
  EXPECT_EQ(cache.GetVersionSize("a", "0"), Found(100, true));
  cache.DeleteFromCache("a", "0");
  EXPECT_EQ(cache.GetVersionSize("a", "0"), Found(0, false));
  EXPECT_EQ(cache.GetVersionSize("a", "1"), Found(150, true));
  // The size 7 is set again first, so that the delete with an empty version is seen to remove the
  // template's own size as well as version 1.
  cache.SetVmSize("a", 7);
  cache.DeleteFromCache("a", "");
  EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
  EXPECT_EQ(cache.GetVersionSize("a", "1"), Found(0, false));
  cache.ClearCache("missing");  // no entry: nothing happens
  cache.DeleteFromCache("missing", "");
}

TEST(SizeCacherTest, InstanceIsSharedAndSafeUnderConcurrentUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own slot and no reallocation
  // moves the slots under them.
  std::vector<SizeCacher*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      seen[t] = &SizeCacher::GetInstance();
      for (int i = 0; i < 200; ++i) {
        std::string id = "vm" + std::to_string(i % 5);
        seen[t]->SetVersionSize(id, std::to_string(t), i);
        seen[t]->SetVmSize(id, i + 1);
        seen[t]->GetVmSize(id);
        seen[t]->ClearCache(id);
        if (i % 7 == 0) seen[t]->DeleteFromCache(id, "");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto* instance : seen) EXPECT_EQ(instance, &SizeCacher::GetInstance());
}

// Two caches on one store, as two servers: what one process changes and
// records drops the other's entries of that template, and only those.
TEST(SizeCacherStampTest, AnotherProcessesChangeDropsTheTemplatesSizes) {
  storage_driver::testing::TempStore store;
  ASSERT_FALSE(storage_driver::RecordStoreChange("x"));  // a store with a stamp
  SizeCacher here, there;
  here.Refresh();
  there.Refresh();
  here.SetVmSize("a", 14);
  here.SetVersionSize("a", "1", 10);
  here.SetVmSize("b", 3);
  there.SetVmSize("a", 14);
  ASSERT_FALSE(storage_driver::RecordStoreChange("a"));  // a revert of a, say
  here.Refresh();
  EXPECT_EQ(here.GetVmSize("a"), Found(0, false));
  EXPECT_EQ(here.GetVersionSize("a", "1"), Found(0, false));
  EXPECT_EQ(here.GetVmSize("b"), Found(3, true));
  // Each cache follows the stamp on its own: the second one learns of the change only through its
  // own Refresh.
  there.Refresh();
  EXPECT_EQ(there.GetVmSize("a"), Found(0, false));

  // No id is given, so every template's sizes go, including the 3 of b that outlived the change to
  // a.
  ASSERT_FALSE(storage_driver::RecordStoreChange(std::nullopt));  // gc
  here.Refresh();
  EXPECT_EQ(here.GetVmSize("b"), Found(0, false));
}

// A size whose computation began before a change was observed (here or
// through the stamp) is not stored: it may count the state before it.
TEST(SizeCacherStampTest, ASizeComputedAcrossAChangeIsNotKept) {
  storage_driver::testing::TempStore store;
  SizeCacher cache;
  cache.Refresh();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"recorded by another process",
       [&] {
         ASSERT_FALSE(storage_driver::RecordStoreChange("a"));
         cache.Refresh();
       }},
      {"of another template",
       [&] {
         // Only another template is named, yet the set for a is refused too: one mark counts the
         // drops of the whole cache.
         ASSERT_FALSE(storage_driver::RecordStoreChange("other"));
         cache.Refresh();
       }},
      {"made here", [&] { cache.ClearCache("a"); }},
  };
  // The cases share one cache, and each takes a fresh mark before its change; a set refused in one
  // leaves no size behind for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SizeCacher::Mark since = cache.CurrentMark();
    c.change();
    cache.SetVmSize("a", 6, since);
    cache.SetVersionSize("a", "0", 6, since);
    EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
    EXPECT_EQ(cache.GetVersionSize("a", "0"), Found(0, false));
  }
  cache.Refresh();  // nothing new: the mark holds
  const SizeCacher::Mark since = cache.CurrentMark();
  cache.Refresh();
  cache.SetVmSize("a", 5, since);
  EXPECT_EQ(cache.GetVmSize("a"), Found(5, true));
}

}  // namespace
}  // namespace size_cacher
