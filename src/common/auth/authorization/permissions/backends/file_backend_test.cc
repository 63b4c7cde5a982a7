#include "common/auth/authorization/permissions/backends/file_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/fs/testing/faulty_calls.h"

namespace permissions::backends {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using types::Group;
using types::NewGroup;

// A store's base directory, inside a directory of its own: a backend on
// path() keeps its state directory beside it, also removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "file_backend_test_XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    path_ = root_ / "base";
    fs::create_directory(path_);
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path root_;
  fs::path path_;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The version files of a group directory (not its lock file).
std::vector<std::string> Versions(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // The dot test also leaves out temporary names such as ".2000000000000000000.tmp".
    if (name[0] != '.') names.push_back(std::move(name));
  }
  // directory_iterator promises no order. Names of equal length sort as text just as they do as
  // numbers, so back() is the newest version.
  std::sort(names.begin(), names.end());
  return names;
}

// List({}) is a present but empty permission list, stored as []; std::nullopt is a different
// state, stored as null.
std::vector<std::string> List(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

TEST(FileBackendTest, SavesOneCompactFilePerVersionNamedByNanoseconds) {
  TempDir dir;
  FileBackend backend((dir.path() / "groups").string());
  ASSERT_FALSE(fs::exists(dir.path() / "groups")) << "nothing is made before the first save";
  ASSERT_FALSE(backend.Set(NewGroup("dev", List({"push_vm", "a<b"}))));
  auto versions = Versions(dir.path() / "groups" / "dev");
  ASSERT_EQ(versions.size(), 1u);
  // The current time in nanoseconds since 1970 has 19 digits (10^18 was passed in 2001), which
  // keeps text order equal to time order.
  EXPECT_EQ(versions[0].size(), 19u);
  EXPECT_EQ(versions[0].find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(ReadAll(dir.path() / "groups" / "dev" / versions[0]),
            R"({"name":"dev","permissions":["push_vm","a\u003cb"]})");

  ASSERT_FALSE(backend.Set(NewGroup("dev", std::nullopt)));
  versions = Versions(dir.path() / "groups" / "dev");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(ReadAll(dir.path() / "groups" / "dev" / versions[1]),
            R"({"name":"dev","permissions":null})");
  auto current = backend.Get("dev");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Permissions, std::nullopt) << "the newest version is the current state";
}

TEST(FileBackendTest, KeepsTheNewestTwentyVersions) {
  TempDir dir;
  FileBackend backend(dir.path().string());
  // Save i stores the permission "i". After saves 0 to 24 the versions 0 to 4 must be gone, so the
  // oldest file left holds "5" and the file at index 19 holds "24".
  for (int i = 0; i < 25; ++i) {
    ASSERT_FALSE(backend.Set(Group{"g", std::vector<std::string>{std::to_string(i)}}));
  }
  auto versions = Versions(dir.path() / "g");
  ASSERT_EQ(versions.size(), kVersionsKept);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    auto group = types::DecodeGroup(ReadAll(dir.path() / "g" / versions[i]));
    ASSERT_TRUE(group.ok());
    EXPECT_EQ(group.value.Permissions, List({std::to_string(i + 5).c_str()}));
  }
}

TEST(FileBackendTest, GetReadsTheNewestVersionAndHidesUnreadableOnes) {
  TempDir dir;
  FileBackend backend(dir.path().string());
  EXPECT_FALSE(backend.Get("missing"));
  // A group directory without a single version counts as no group, the same as a missing
  // directory.
  fs::create_directory(dir.path() / "empty");
  EXPECT_FALSE(backend.Get("empty"));

  fs::create_directory(dir.path() / "g");
  std::ofstream(dir.path() / "g" / "1000000000000000000") << R"({"name":"g","permissions":["a"]})";
  ASSERT_TRUE(backend.Get("g"));
  // A version being written (temporary name) is not the current state.
  std::ofstream(dir.path() / "g" / ".2000000000000000000.tmp") << R"({"name":"g")";
  ASSERT_TRUE(backend.Get("g"));
  EXPECT_EQ(backend.Get("g")->Permissions, List({"a"}));

  // From here on each file is newer than the valid one and bad in another way. Get must not fall
  // back to the older version, which would bring back permissions that the newest save may have
  // removed.
  std::ofstream(dir.path() / "g" / "2000000000000000000") << "{not json";
  EXPECT_FALSE(backend.Get("g")) << "invalid newest version hides the group";
  std::ofstream(dir.path() / "g" / "3000000000000000000") << R"({"name":"g","permissions":"a"})";
  EXPECT_FALSE(backend.Get("g")) << "wrongly typed newest version hides the group";
  // This is well-formed JSON of the right types, so only its length can be the reason to refuse
  // it: the x's alone fill kMaxGroupFileSize, and the text around them goes over it.
  std::ofstream(dir.path() / "g" / "4000000000000000000")
      << R"({"name":"g","permissions":[")" << std::string(kMaxGroupFileSize, 'x') << R"("]})";
  EXPECT_FALSE(backend.Get("g")) << "oversized file";
}

TEST(FileBackendTest, ListsGroupsInDirectoryOrderSkippingWhatIsNoGroup) {
  TempDir dir;
  FileBackend backend(dir.path().string());
  EXPECT_TRUE(backend.List().empty());
  // "b" is saved before "a", so the expected order a, b shows sorting by name and not by time of
  // creation.
  ASSERT_FALSE(backend.Set(NewGroup("b", List({"x"}))));
  ASSERT_FALSE(backend.Set(NewGroup("a", std::nullopt)));
  std::ofstream(dir.path() / "plain-file") << "x";
  fs::create_directory(dir.path() / "broken");
  // Valid JSON, but an array where a group needs an object, so the whole directory is skipped
  // without failing the list.
  std::ofstream(dir.path() / "broken" / "1") << "[]";
  auto groups = backend.List();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Name, "a");
  EXPECT_EQ(groups[1].Name, "b");

  FileBackend missing((dir.path() / "nothing-here").string());
  EXPECT_TRUE(missing.List().empty());
}

TEST(FileBackendTest, DeleteRemovesTheGroupAndAMissingOneIsNoError) {
  TempDir dir;
  FileBackend backend(dir.path().string());
  ASSERT_FALSE(backend.Set(NewGroup("g", List({"x"}))));
  EXPECT_FALSE(backend.Delete("g"));
  EXPECT_FALSE(fs::exists(dir.path() / "g"));
  EXPECT_FALSE(backend.Get("g"));
  EXPECT_FALSE(backend.Delete("never-existed"));
  // The deletion removed the group's lock with it; a save makes both afresh.
  ASSERT_FALSE(backend.Set(NewGroup("g", List({"b"}))));
  ASSERT_TRUE(backend.Get("g"));
  EXPECT_EQ(backend.Get("g")->Permissions, List({"b"}));
}

TEST(FileBackendTest, NamesThatAreNotOnePathComponentNeverReachTheFileSystem) {
  TempDir dir;
  fs::create_directory(dir.path() / "groups");
  fs::create_directory(dir.path() / "outside");
  // A readable group next to the base directory: if "../outside" were followed, Get would find it
  // and Delete would remove it.
  std::ofstream(dir.path() / "outside" / "1") << R"({"name":"outside","permissions":["x"]})";
  FileBackend backend((dir.path() / "groups").string());
  // The last name is built with an explicit length of 3, because a plain literal would end at the
  // zero byte and become the harmless "x".
  for (std::string name : std::vector<std::string>{"", ".", "..", "../outside", "a/b", "/tmp",
                                                   std::string("x\0y", 3)}) {
    EXPECT_TRUE(backend.Set(Group{name, List({"x"})})) << name;
    EXPECT_TRUE(backend.Delete(name)) << name;
    EXPECT_FALSE(backend.Get(name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "1"));
  EXPECT_EQ(Versions(dir.path() / "outside").size(), 1u);
  // An empty base shows that the refusal comes before Set creates any directory or lock file.
  EXPECT_TRUE(fs::is_empty(dir.path() / "groups"));

  // A group directory that is a link: deleting the group removes the link,
  // not what it points to.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "groups" / "linked");
  EXPECT_FALSE(backend.Delete("linked"));
  EXPECT_FALSE(fs::exists(dir.path() / "groups" / "linked"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "1"));
}

// Every entry of `directory`, in byte order.
std::vector<std::string> Entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Names(const std::vector<Group>& groups) {
  std::vector<std::string> names;
  for (const auto& group : groups) names.push_back(group.Name);
  return names;
}

// Every name a group may have is a group, those of the bookkeeping
// (of this layout and the earlier one) too: the groups directory holds
// groups only, their directories versions only.
TEST(FileBackendTest, NamesLikeTheBookkeepingsAreGroupsLikeAnyOther) {
  TempDir dir;
  const fs::path groups = dir.path() / "groups";
  FileBackend backend(groups.string());
  const std::vector<std::string> names = {".changes", ".changes.00ff.tmp", ".hidden",
                                          ".lock",    "changes",           "locks"};
  for (const auto& name : names) {
    ASSERT_FALSE(backend.Set(NewGroup(name, List({"first"})))) << name;
    ASSERT_FALSE(backend.Set(NewGroup(name, List({name.c_str()})))) << name;
  }
  EXPECT_EQ(Names(backend.List()), names);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto group = backend.Get(name);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->Permissions, List({name.c_str()})) << "the second save is current";
    for (const auto& entry : Entries(groups / name)) {
      EXPECT_EQ(entry.find_first_not_of("0123456789"), std::string::npos) << entry;
    }
  }
  EXPECT_EQ(Entries(groups), names);
  EXPECT_EQ(backend.StateDirectory(), (dir.path() / ".registry_groups").string());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".registry_groups" / "changes"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".registry_groups" / "locks" / ".lock"));

  for (const auto& name : names) {
    EXPECT_FALSE(backend.Delete(name)) << name;
    EXPECT_FALSE(backend.Get(name)) << name;
  }
  EXPECT_TRUE(backend.List().empty());
  EXPECT_TRUE(fs::is_empty(groups));
}

// A store of the earlier layout: the stamp (and a temporary file of one of
// its writes) in the groups directory, a lock file in a group's directory.
TEST(FileBackendTest, AStoreOfTheEarlierLayoutKeepsWorking) {
  TempDir dir;
  const fs::path groups = dir.path() / "groups";
  fs::create_directories(groups / "dev");
  std::ofstream(groups / "dev" / ".lock");
  std::ofstream(groups / "dev" / "1000000000000000000") << R"({"name":"dev","permissions":["a"]})";
  std::ofstream(groups / ".changes") << "old-1";
  std::ofstream(groups / ".changes.5f5f.tmp") << "old-";
  FileBackend backend(groups.string());
  EXPECT_EQ(Names(backend.List()), std::vector<std::string>{"dev"}) << "the old stamp is no group";
  ASSERT_TRUE(backend.Get("dev"));
  EXPECT_EQ(backend.Get("dev")->Permissions, List({"a"}));

  // A server of the earlier layout saves: this one's stamp moves with it.
  auto before = backend.ChangeStamp();
  ASSERT_TRUE(before);
  std::ofstream(groups / ".changes") << "old-2";
  auto after = backend.ChangeStamp();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  // A save here moves the old stamp too, for the servers of that layout.
  ASSERT_FALSE(backend.Set(NewGroup("dev", List({"b"}))));
  EXPECT_EQ(backend.Get("dev")->Permissions, List({"b"}));
  EXPECT_NE(ReadAll(groups / ".changes"), "old-2");
  EXPECT_NE(backend.ChangeStamp(), after);

  // A group of the old stamp's name takes its place.
  ASSERT_FALSE(backend.Set(NewGroup(".changes", List({"c"}))));
  ASSERT_TRUE(backend.Get(".changes"));
  EXPECT_EQ(backend.Get(".changes")->Permissions, List({"c"}));
  EXPECT_EQ(Names(backend.List()), List({".changes", "dev"}));
  auto with_group = backend.ChangeStamp();
  ASSERT_TRUE(with_group) << "a group directory named .changes is no unreadable stamp";
  ASSERT_FALSE(backend.Set(NewGroup("dev", List({"d"}))));
  EXPECT_NE(backend.ChangeStamp(), with_group);
  EXPECT_TRUE(fs::is_directory(groups / ".changes"));
}

// A save from a host whose clock lags, or after the clock stepped back, still
// becomes the newest version: names are max(now, newest + 1).
TEST(FileBackendTest, VersionNamesStayAheadOfTheNewestWhateverTheClockSays) {
  TempDir dir;
  std::atomic<std::int64_t> clock_ns{2000000000000000000};
  FileBackend backend(dir.path().string(), [&] {
    // The cast is needed because system_clock may tick more coarsely than a nanosecond, and then
    // the conversion is not implicit.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(clock_ns.load())));
  });
  // The steps build on each other in one directory. One hour is 3600000000000 ns, so step two's
  // clock lies below the newest name and the result is newest + 1, ending in 1; step three adds
  // one more. In step four the foreign 3000000000000000000 beats the local clock and gives ...001.
  // In step five the clock, at ...1000, is ahead again and is used as it is.
  const struct {
    const char* what;
    std::int64_t clock;
    const char* by_hand;  // a version another host wrote
    const char* expected;
  } steps[] = {
      {"first save", 2000000000000000000, nullptr, "2000000000000000000"},
      {"clock stepped back an hour", 1999996400000000000, nullptr, "2000000000000000001"},
      {"same instant again", 1999996400000000000, nullptr, "2000000000000000002"},
      {"a host far ahead saved", 2000000000000000005, "3000000000000000000", "3000000000000000001"},
      {"clock past the newest", 3000000000000001000, nullptr, "3000000000000001000"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The directory "g" exists by now, made by the earlier saves; an ofstream would not create it.
    if (step.by_hand) {
      std::ofstream(dir.path() / "g" / step.by_hand) << R"({"name":"g","permissions":["far"]})";
    }
    clock_ns = step.clock;
    const std::string mark = std::to_string(n++);
    ASSERT_FALSE(backend.Set(NewGroup("g", List({mark.c_str()}))));
    EXPECT_EQ(Versions(dir.path() / "g").back(), step.expected);
    auto current = backend.Get("g");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->Permissions, List({mark.c_str()})) << "the save just made is current";
  }
}

// Saves of one group at the same instant (several servers, one clock
// reading) each get a version of their own, none overwriting another.
TEST(FileBackendTest, ConcurrentSavesNeverShareAName) {
  TempDir dir;
  constexpr int kSavers = 8;
  std::vector<std::unique_ptr<FileBackend>> backends;
  for (int i = 0; i < kSavers; ++i) {
    // Each saver has a backend object of its own, as separate servers would, so a mutex inside one
    // object could not keep them apart. The constant clock makes all of them want the same name.
    backends.push_back(std::make_unique<FileBackend>(dir.path().string(), [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] {
      const std::string mark = std::to_string(i);
      // Set returns an error or nothing, so this counts the saves that failed.
      if (backends[i]->Set(NewGroup("g", List({mark.c_str()})))) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  auto versions = Versions(dir.path() / "g");
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kSavers));
  // The first saver to get through takes the clock's own value and each later one adds 1, so eight
  // savers end at ...007. Which saver gets which name is left open.
  EXPECT_EQ(versions.front(), "1700000000000000000");
  EXPECT_EQ(versions.back(), "1700000000000000007");
}

// "Saved" only once the version and its name are on disk and the change
// stamp moved (other servers learn of the save from it alone): each failing
// call of a save fails it, and the group keeps its previous state.
TEST(FileBackendTest, SaveFailsUnlessLockedDurableAndStamped) {
  using Kind = platform::fs::SystemCalls::Kind;
  const struct {
    Kind kind;
    long nth;
  } cases[] = {
      {Kind::kOpen, 1},
      {Kind::kFlock, 1},
      {Kind::kStat, 1},
      {Kind::kReaddir, 1},
      {Kind::kOpen, 2},
      {Kind::kWrite, 1},
      {Kind::kFsync, 1},
      {Kind::kRename, 1},
      {Kind::kOpen, 3},
      {Kind::kFsync, 2},
      // The stamp's temporary: created, written, synced, renamed.
      {Kind::kOpen, 4},
      {Kind::kWrite, 2},
      {Kind::kFsync, 3},
      {Kind::kRename, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::fs::SystemCalls::KindName(c.kind)) + " #" +
                 std::to_string(c.nth));
    TempDir dir;
    platform::fs::testing::FaultyCalls faults;
    FileBackend backend(dir.path().string(), {}, faults);
    ASSERT_FALSE(backend.Set(NewGroup("g", List({"old"}))));
    faults.FailNth(c.nth, EIO, c.kind);
    EXPECT_TRUE(backend.Set(NewGroup("g", List({"new"}))));
    EXPECT_TRUE(faults.Failed());
    faults.FailNth(0, 0);
    ASSERT_TRUE(backend.Get("g"));
    EXPECT_EQ(backend.Get("g")->Permissions, List({"old"}));
    EXPECT_EQ(Versions(dir.path() / "g").size(), 1u);
  }
}

// A removal cannot be taken back, but one whose stamp did not move is no
// success: other servers would go on serving the group. Deleting again
// moves the stamp.
TEST(FileBackendTest, DeleteReportsAStampThatCouldNotMove) {
  TempDir dir;
  platform::fs::testing::FaultyCalls faults;
  FileBackend backend(dir.path().string(), {}, faults);
  ASSERT_FALSE(backend.Set(NewGroup("g", List({"a"}))));
  const auto before = backend.ChangeStamp();
  faults.FailNth(1, EIO, platform::fs::SystemCalls::Kind::kRename);
  auto failed = backend.Delete("g");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->message.find("rename"), std::string::npos) << failed->message;
  EXPECT_EQ(backend.ChangeStamp(), before);
  EXPECT_FALSE(backend.Get("g"));
  EXPECT_FALSE(backend.Delete("g"));
  EXPECT_NE(backend.ChangeStamp(), before);
}

// Records the keys of reported events under a mutex, since the callback and the waiting test may
// run on different threads.
class EventLog {
 public:
  void Add(const backend::DBEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(event.Key);
    EXPECT_EQ(event.Type, event.Value);
    changed_.notify_all();
  }
  // Searches all keys recorded so far, so an event that came before the call is found too, and
  // other events in between do no harm. The limit is used up only when the key never comes.
  bool WaitFor(const std::string& key, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> keys_;
};

TEST(FileBackendWatchTest, ReportsNewGroupsAndNewVersionsOfExistingOnes) {
  TempDir dir;
  const fs::path groups = dir.path() / "groups";
  FileBackend backend(groups.string());
  fs::create_directories(groups / "old");
  EventLog events;
  // The callback refers to `events`, which is declared earlier and so outlives the watch handle.
  auto watch = backend.Watch([&](const backend::DBEvent& e) { events.Add(e); });
  ASSERT_TRUE(watch);

  // A version written by hand into a group directory that existed before.
  std::ofstream(groups / "old" / "5") << R"({"name":"old","permissions":[]})";
  EXPECT_TRUE(events.WaitFor((groups / "old" / "5").string()));
  // A group made after the watch started, then a second version of it.
  ASSERT_FALSE(backend.Set(NewGroup("new", List({}))));
  EXPECT_TRUE(events.WaitFor((groups / "new").string()));
  // The directory "new" did not exist when the watch began, so this event arrives only if the
  // watch also covers groups made later.
  std::ofstream(groups / "new" / "9") << R"({"name":"new","permissions":["x"]})";
  EXPECT_TRUE(events.WaitFor((groups / "new" / "9").string()));
  ASSERT_FALSE(backend.Delete("old"));
  EXPECT_TRUE(events.WaitFor((groups / "old").string()));
}

TEST(FileBackendWatchTest, MakesAMissingGroupsDirectoryAndStopsWithTheHandle) {
  TempDir dir;
  // Two levels are missing here, "a" and "groups"; Watch has to make both before it can observe
  // anything.
  const fs::path groups = dir.path() / "a" / "groups";
  FileBackend backend(groups.string());
  EventLog events;
  auto watch = backend.Watch([&](const backend::DBEvent& e) { events.Add(e); });
  ASSERT_TRUE(watch);
  ASSERT_FALSE(backend.Set(NewGroup("g", List({}))));
  ASSERT_TRUE(events.WaitFor((groups / "g").string()));
  // Once reset returns, no callback may run any more. The count is therefore taken right after it,
  // and the pause below gives a stray event time to show up.
  watch.reset();
  std::size_t at_stop = events.Count();
  ASSERT_FALSE(backend.Set(NewGroup("h", List({}))));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(events.Count(), at_stop);
}

// The base path is a regular file, so no directory can be made there; Watch answers with an empty
// handle.
TEST(FileBackendWatchTest, ABaseThatCannotBeADirectoryGivesNoWatch) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  FileBackend backend((dir.path() / "file").string());
  EXPECT_FALSE(backend.Watch([](const backend::DBEvent&) {}));
}

}  // namespace
}  // namespace permissions::backends
