#include "registry/registry_logic/list_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "registry/registry_logic/deletion.h"
#include "registry/registry_logic/templates.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

using std::chrono::seconds;
using storage_driver::testing::TempStore;

std::vector<std::string> Rows() {
  std::vector<std::string> rows;
  for (const auto& item : GetListVms()) {
    rows.push_back(item.Id + "=" + item.Name + ":" + std::to_string(item.Size));
  }
  return rows;
}

class ListCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c"})
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
    store.Image("i", 4);
    store.Version("a", "0", "alpha", {"i"});
    store.Version("b", "0", "beta");
    // Old enough to be trusted, so the rows are kept between lists.
    Age({"vm_dir/a", "vm_dir/b", "vm_dir"}, seconds(60));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a=alpha:4", "b=beta:0"}));
  }
  void Age(const std::vector<std::string>& dirs, seconds age) {
    for (const auto& d : dirs) store.Age(d, age);
  }
  TempStore store;
};

// Changes made by another process, aged so that only the changed times
// (not their youth) tell the cache: each shows on the next list.
TEST_F(ListCacheTest, ChangesBehindTheCachesBackShowOnTheNextList) {
  struct Case {
    const char* what;
    std::function<void(TempStore&)> change;
    std::vector<std::string> dirs;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"new version renames the template",
       [](TempStore& s) { s.Version("a", "1", "alpha2"); },
       {"vm_dir/a"},
       {"a=alpha2:4", "b=beta:0"}},
      {"new template",
       [](TempStore& s) { s.Version("c", "0", "gamma"); },
       {"vm_dir", "vm_dir/c"},
       {"a=alpha:4", "b=beta:0", "c=gamma:0"}},
      {"size file replaced",
       [](TempStore& s) {
         s.Write("vm_dir/b/tmpsize_x", "77");
         std::filesystem::rename(s.Path("vm_dir/b/tmpsize_x"), s.Path("vm_dir/b/size"));
       },
       {"vm_dir/b"},
       {"a=alpha:4", "b=beta:77"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const_cast<Case&>(c).change(store);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    Age(c.dirs, seconds(30));
    EXPECT_EQ(Rows(), c.rows);
    // Undo for the next case (fresh times again).
    std::filesystem::remove_all(store.Path("vm_dir/a/1"));
    std::filesystem::remove_all(store.Path("vm_dir/c"));
    std::filesystem::remove(store.Path("vm_dir/b/size"));
    Age({"vm_dir/a", "vm_dir/b", "vm_dir"}, seconds(60));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a=alpha:4", "b=beta:0"}));
  }
}

TEST_F(ListCacheTest, DeletionByAnotherProcessShows) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(DeleteVmAndFiles("b") ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Rows(), std::vector<std::string>{"a=alpha:4"});
  EXPECT_EQ(GetListVms().size(), 1u);
}

// A generation names one content: repeated while nothing changes (so a
// rendered reply may be reused), new after any change.
TEST_F(ListCacheTest, GenerationsNameTheRows) {
  ListSnapshot first = ListCache::Instance().Snapshot();
  ListSnapshot again = ListCache::Instance().Snapshot();
  ASSERT_NE(first.generation, 0u);
  EXPECT_EQ(again.generation, first.generation);
  EXPECT_EQ(again.items, first.items);

  store.Version("b", "1", "beta2");
  ListSnapshot changed = ListCache::Instance().Snapshot();
  EXPECT_NE(changed.generation, first.generation);
  EXPECT_EQ(changed.items->at(1).Name, "beta2");
  if (changed.generation != 0) {
    EXPECT_EQ(ListCache::Instance().Snapshot().generation, changed.generation);
  }
}

// A cache as on a network file system: no local notifications, so only the
// stamp that changes record tells it (the backstop is out of the way).
class AnotherHostTest : public ListCacheTest {
 protected:
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (const auto& item : cache.List()) {
      rows.push_back(item.Id + "=" + item.Name + ":" + std::to_string(item.Size));
    }
    return rows;
  }
  ListCache cache{ListCacheSettings{false, std::chrono::hours(1)}};
};

// Changes made as another host's server makes them: the files, then the
// change recorded under the template's id. The directories are aged, so
// only the stamp can tell; each change shows on the very next list.
TEST_F(AnotherHostTest, RecordedChangesShowOnTheNextList) {
  ASSERT_EQ(Rows(), (std::vector<std::string>{"a=alpha:4", "b=beta:0"}));
  struct Case {
    const char* what;
    std::function<void(TempStore&)> change;
    const char* id;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"new version renames the template",
       [](TempStore& s) { s.Version("a", "1", "alpha2", {"i"}); },
       "a",
       {"a=alpha2:4", "b=beta:0"}},
      {"new template",
       [](TempStore& s) { s.Version("c", "0", "gamma"); },
       "c",
       {"a=alpha2:4", "b=beta:0", "c=gamma:0"}},
      {"size file replaced",
       [](TempStore& s) { s.Write("vm_dir/b/size", "77"); },
       "b",
       {"a=alpha2:4", "b=beta:77", "c=gamma:0"}},
      {"revert",
       [](TempStore& s) { std::filesystem::remove_all(s.Path("vm_dir/a/1")); },
       "a",
       {"a=alpha:4", "b=beta:77", "c=gamma:0"}},
      {"deletion",
       [](TempStore& s) { std::filesystem::remove_all(s.Path("vm_dir/c")); },
       "c",
       {"a=alpha:4", "b=beta:77"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(store);
    Age({"vm_dir/a", "vm_dir/b", "vm_dir"}, seconds(40));
    if (store.Exists("vm_dir/c")) Age({"vm_dir/c"}, seconds(40));
    auto unrecorded = Rows();
    EXPECT_NE(unrecorded, c.rows) << "seen without the stamp: the test shows nothing";
    ASSERT_FALSE(storage_driver::RecordStoreChange(c.id));
    EXPECT_EQ(Rows(), c.rows);
  }
}

// A change that bypasses the stamp (an operator's rm -rf, an older tool)
// shows within the backstop period.
TEST_F(ListCacheTest, UnrecordedChangesShowWithinTheBackstop) {
  ListCache cache{ListCacheSettings{false, std::chrono::milliseconds(300)}};
  auto ids = [&] {
    std::vector<std::string> ids;
    for (const auto& item : cache.List()) ids.push_back(item.Id + "=" + item.Name);
    return ids;
  };
  ASSERT_EQ(ids(), (std::vector<std::string>{"a=alpha", "b=beta"}));
  std::filesystem::remove_all(store.Path("vm_dir/b"));
  store.Version("a", "1", "alpha2");
  Age({"vm_dir/a", "vm_dir"}, seconds(30));
  const auto start = std::chrono::steady_clock::now();
  while (ids() != std::vector<std::string>{"a=alpha2"} &&
         std::chrono::steady_clock::now() - start < seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ids(), std::vector<std::string>{"a=alpha2"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
}

// An upload in progress never shows, whatever its configuration says.
// A first list of many templates reads their rows on several threads: every
// row whole and in order, as one thread reads them.
TEST_F(AnotherHostTest, ManyRowsReadAtOnceComeWholeAndInOrder) {
  std::vector<std::string> expected{"a=alpha:4", "b=beta:0"};
  for (int t = 0; t < 600; ++t) {
    char id[16];
    std::snprintf(id, sizeof id, "m%03d", t);
    store.Version(id, "0", std::string("name-") + id, {"i"});
    expected.push_back(std::string(id) + "=name-" + id + ":4");
  }
  EXPECT_EQ(Rows(), expected);
  EXPECT_EQ(Rows(), expected);
}

TEST_F(ListCacheTest, TemporaryVersionsNeverShow) {
  store.Version("a", "1.upload", "uploading");
  store.Version("c", "0.upload", "gamma");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a=alpha:4", "b=beta:0"}));
  Age({"vm_dir/a", "vm_dir", "vm_dir/c"}, seconds(30));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a=alpha:4", "b=beta:0"}));
}

// Lists from several threads while templates come and go: each list is
// whole and in order, and the last one shows the final store.
TEST_F(ListCacheTest, ConcurrentListsWhileTheStoreChanges) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto rows = GetListVms();
        ASSERT_GE(rows.size(), 2u);
        for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_LT(rows[i - 1].Id, rows[i].Id);
      }
    });
  }
  for (int k = 0; k < 30; ++k) {
    std::string id = "n" + std::to_string(k);
    store.Version(id, "0", id);
    if (k % 3 == 0) std::filesystem::remove_all(store.Path("vm_dir/" + id));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(GetListVms().size(), 2u + 20u);
}

}  // namespace
}  // namespace registry_logic
