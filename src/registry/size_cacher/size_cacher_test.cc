#include "registry/size_cacher/size_cacher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace size_cacher {
namespace {

using Found = std::pair<std::int64_t, bool>;

TEST(SizeCacherTest, ZeroTemplateSizeCountsAsAbsentButZeroVersionSizeIsFound) {
  SizeCacher cache;
  EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
  cache.SetVmSize("a", 0);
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
  cache.SetVmSize("a", 7);
  cache.DeleteFromCache("a", "");
  EXPECT_EQ(cache.GetVmSize("a"), Found(0, false));
  EXPECT_EQ(cache.GetVersionSize("a", "1"), Found(0, false));
  cache.ClearCache("missing");  // no entry: nothing happens
  cache.DeleteFromCache("missing", "");
}

TEST(SizeCacherTest, InstanceIsSharedAndSafeUnderConcurrentUse) {
  std::vector<std::thread> threads;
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

}  // namespace
}  // namespace size_cacher
