#include "registry/registry_logic/space.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "registry/registry_logic/list_cache.h"
#include "registry/registry_logic/templates.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

using namespace std::chrono_literals;
using storage_driver::testing::TempStore;

class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d"}) {
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
    }
    ListCache::Instance().Clear();
  }
  TempStore store;
};

// Image "base" is listed by a and b (shared, counted once); a's versions
// both list "a-disk" (its own, once); c lists only a missing file; the
// upload in progress of d counts as the template sizes count it.
TEST_F(SpaceTest, SharedFilesCountOnceAndApartLargestFirst) {
  store.Image("base", 1000);
  store.Image("a-disk", 300);
  store.Image("b-disk", 50);
  store.State("a-state", 7);
  store.Image("d-new", 2000);
  store.Version("a", "0", "a", {"base", "a-disk"}, {"a-state"});
  store.Version("a", "1", "a", {"base", "a-disk"});
  store.Version("b", "0", "b", {"b-disk", "base"});
  store.Version("c", "0", "c", {"gone"});
  store.Version("d", "0", "d");
  store.Version("d", "1.upload", "", {"d-new"});
  store.Version("hidden", "0.upload", "hidden", {"base"});  // not visible

  StoreSpace space = SpaceByTemplate();
  ASSERT_EQ(space.Templates.size(), 4u);
  struct Row {
    const char* id;
    std::int64_t own, shared;
  };
  const Row expected[] = {{"d", 2000, 0}, {"a", 307, 1000}, {"b", 50, 1000}, {"c", 0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(space.Templates[i].Id, expected[i].id);
    EXPECT_EQ(space.Templates[i].OwnBytes, expected[i].own);
    EXPECT_EQ(space.Templates[i].SharedBytes, expected[i].shared);
  }
  EXPECT_EQ(space.SharedBytes, 1000);
  EXPECT_EQ(space.SharedFiles, 1);
}

TEST_F(SpaceTest, ListRowsCarryVersionsLatestTagAndCommitTimeWithoutWriting) {
  store.Version("a", "0", "a", {}, {}, "first");
  store.Version("a", "1", "a", {}, {}, "<img src=x onerror=alert(1)>");
  store.Version("a", "2.upload", "", {}, {}, "not yet");
  store.Age("vm_dir/a/1", 3600s);
  store.Version("b", "0", "b");
  std::filesystem::remove(store.Path("vm_dir/b/0/tag"));  // an older store's version

  auto list = GetListVms();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Versions, 2);
  EXPECT_EQ(list[0].LatestTag, "<img src=x onerror=alert(1)>");
  const auto pushed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(list[0].LatestPushedNs)));
  const auto age = std::chrono::system_clock::now() - pushed;
  EXPECT_GT(age, 3590s);
  EXPECT_LT(age, 3610s);
  EXPECT_EQ(list[1].Versions, 1);
  EXPECT_EQ(list[1].LatestTag, "");
  EXPECT_GT(list[1].LatestPushedNs, 0);
  // The list read the tag without making the missing file.
  EXPECT_FALSE(std::filesystem::exists(store.Path("vm_dir/b/0/tag")));
  // The lists' JSON rows stay as they were.
  EXPECT_EQ(boost::json::serialize(ToJson(list[1])), R"({"id":"b","name":"b","size":0})");
}

}  // namespace
}  // namespace registry_logic
