#include "registry/storage_driver/store_changes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "registry/storage_driver/testing/faulty_calls.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using testing::FaultyCalls;
using testing::TempStore;
using Kind = SystemCalls::Kind;
using Ids = std::set<std::string>;

// A reader in another process (or on another host) learns exactly which
// templates changed since its previous reading.
TEST(StoreChangesTest, AnotherReaderLearnsWhatChanged) {
  TempStore store;
  ChangeFollower reader;
  EXPECT_TRUE(reader.Follow(ReadStoreStamp()).everything);  // the first reading
  EXPECT_FALSE(reader.Follow(ReadStoreStamp()).Any());      // no file, nothing new

  ASSERT_FALSE(RecordStoreChange("a"));
  EXPECT_TRUE(reader.Follow(ReadStoreStamp()).everything);  // a new lineage
  EXPECT_FALSE(reader.Follow(ReadStoreStamp()).Any());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RecordStoreChange("b") || RecordStoreChange("c d\n%") ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  StoreChangeSet changes = reader.Follow(ReadStoreStamp());
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(changes.ids, (Ids{"b", "c d\n%"}));

  ASSERT_FALSE(RecordStoreChange(std::nullopt));  // gc: anything may have changed
  EXPECT_TRUE(reader.Follow(ReadStoreStamp()).everything);
}

// The readings that cannot tell which templates changed ask for everything.
TEST(StoreChangesTest, UnknownChangesMeanEverything) {
  TempStore store;
  auto follower = [] {
    ChangeFollower f;
    f.Follow(ReadStoreStamp());
    return f;
  };
  ASSERT_FALSE(RecordStoreChange("a"));
  FaultyCalls calls;
  calls.SkipSync(true);  // hundreds of records

  ChangeFollower behind = follower();
  for (std::size_t i = 0; i < kChangesKept; ++i) ASSERT_FALSE(RecordStoreChange("x"));
  EXPECT_FALSE(behind.Follow(ReadStoreStamp()).everything);  // exactly the kept changes
  for (std::size_t i = 0; i <= kChangesKept; ++i) ASSERT_FALSE(RecordStoreChange("x"));
  EXPECT_TRUE(behind.Follow(ReadStoreStamp()).everything);  // one more than kept

  ChangeFollower recreated = follower();
  std::filesystem::remove(store.Path(kChangesFile));
  ASSERT_FALSE(RecordStoreChange("a"));
  EXPECT_TRUE(recreated.Follow(ReadStoreStamp()).everything);

  ChangeFollower damaged = follower();
  store.Write(kChangesFile, "garbage");
  EXPECT_FALSE(ReadStoreStamp().ok());
  EXPECT_TRUE(damaged.Follow(ReadStoreStamp()).everything);
  ASSERT_FALSE(RecordStoreChange("a"));  // starts a new lineage over it
  EXPECT_TRUE(ReadStoreStamp().ok());
  EXPECT_TRUE(damaged.Follow(ReadStoreStamp()).everything);

  // A reading older than one followed (another thread's) tells nothing.
  ChangeFollower ahead = follower();
  auto old = ReadStoreStamp();
  ASSERT_FALSE(RecordStoreChange("b"));
  EXPECT_EQ(ahead.Follow(ReadStoreStamp()).ids, Ids{"b"});
  EXPECT_FALSE(ahead.Follow(old).Any());
}

// Writers that record at once (commits hold the store lock only shared) each
// get a counter of their own; none is lost.
TEST(StoreChangesTest, ConcurrentRecordsAreAllKept) {
  TempStore store;
  constexpr int kWriters = 4, kEach = 25;  // 100 changes, all kept
  ASSERT_FALSE(RecordStoreChange("start"));
  ChangeFollower reader;
  reader.Follow(ReadStoreStamp());
  FaultyCalls calls;
  calls.SkipSync(true);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int k = 0; k < kEach; ++k) {
        ASSERT_FALSE(RecordStoreChange("t" + std::to_string(w) + "-" + std::to_string(k)));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto reading = ReadStoreStamp();
  ASSERT_TRUE(reading.ok());
  EXPECT_EQ(reading.value.counter, 1u + kWriters * kEach);
  StoreChangeSet changes = reader.Follow(reading);
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(changes.ids.size(), static_cast<std::size_t>(kWriters * kEach));
}

// A failing call fails the record and leaves the previous stamp whole.
TEST(StoreChangesTest, FaultsAreReportedAndLeaveTheStampWhole) {
  for (Kind kind :
       {Kind::kOpen, Kind::kRead, Kind::kWrite, Kind::kFsync, Kind::kRename, Kind::kFlock}) {
    SCOPED_TRACE(SystemCalls::KindName(kind));
    TempStore store;
    ASSERT_FALSE(RecordStoreChange("a"));
    const std::string before = store.Read(kChangesFile);
    {
      FaultyCalls faults;
      faults.FailNth(1, EIO, kind);
      EXPECT_TRUE(RecordStoreChange("b").has_value());
      EXPECT_TRUE(faults.Failed());
    }
    EXPECT_EQ(store.Read(kChangesFile), before);
    EXPECT_FALSE(store.Exists(std::string(kChangesFile) + ".tmp"));
  }
  TempStore store;
  ASSERT_FALSE(RecordStoreChange("a"));
  FaultyCalls faults;
  faults.FailNth(1, EIO, Kind::kRead);
  EXPECT_FALSE(ReadStoreStamp().ok());
}

// The rename that replaces the stamp persists before the record succeeds
// (the directory is synced after the new file): a crash cannot roll the
// counter back behind what a reader has seen.
TEST(StoreChangesTest, TheRenamedStampIsSyncedInItsDirectory) {
  TempStore store;
  ASSERT_FALSE(RecordStoreChange("a"));
  FaultyCalls faults;
  faults.FailNth(2, EIO, Kind::kFsync);
  EXPECT_TRUE(RecordStoreChange("b").has_value());
  EXPECT_TRUE(faults.Failed());
}

TEST(StoreChangesTest, TextFormRoundTripsAndRejectsDamage) {
  StoreStamp stamp{"tok", 7, {{5, "*"}, {6, std::nullopt}, {7, "a b%\n"}}};
  auto parsed = ParseStoreStamp(FormatStoreStamp(stamp));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, "tok");
  EXPECT_EQ(parsed->counter, 7u);
  ASSERT_EQ(parsed->recent.size(), 3u);
  EXPECT_EQ(parsed->recent[0].id, std::optional<std::string>("*"));
  EXPECT_EQ(parsed->recent[1].id, std::nullopt);
  EXPECT_EQ(parsed->recent[2].id, std::optional<std::string>("a b%\n"));
  for (const char* damaged : {"", "tok 7", "tok 7\n8 a\n", "tok 7\n6 a\n5 b\n", "tok x\n",
                              "tok 7\n5 %4\n", "tok 7\n5\n"}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(ParseStoreStamp(damaged));
  }
}

}  // namespace
}  // namespace storage_driver
