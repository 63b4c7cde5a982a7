// A store shared by several hosts: decisions that must not rest on this
// host's clock or on what its file-system client remembers. The file server
// is stood in for by SystemCalls doubles: one whose clock runs apart from
// this host's, one that no longer has a file the local cache still shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "registry/registry_logic/fresh_lookups.h"
#include "registry/registry_logic/templates.h"
#include "registry/registry_logic/test_util.h"
#include "registry/registry_logic/version_builder.h"
#include "registry/storage_driver/testing/faulty_calls.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

namespace sd = storage_driver;
using namespace std::chrono_literals;
using sd::testing::FaultyCalls;
using sd::testing::TempStore;
using testing::Part;
using testing::StringBody;
using Kind = sd::SystemCalls::Kind;

// A file server whose clock runs `offset` apart from this host's: every
// "set to now" stamps the server's time.
class ServerClock : public FaultyCalls {
 public:
  explicit ServerClock(std::chrono::nanoseconds offset) : offset_(offset.count()) {}
  void Advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
  int Futimens(int fd, const struct timespec times[2]) override {
    if (times != nullptr) return FaultyCalls::Futimens(fd, times);
    auto now = std::chrono::system_clock::now().time_since_epoch() +
               std::chrono::nanoseconds(offset_.load());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    struct timespec server[2];
    server[0].tv_sec = server[1].tv_sec = ns / 1000000000;
    server[0].tv_nsec = server[1].tv_nsec = ns % 1000000000;
    return FaultyCalls::Futimens(fd, server);
  }

 private:
  std::atomic<std::chrono::nanoseconds::rep> offset_;
};

// A file server that has removed the file now at `path` (another host
// deleted it) while this host's cache still shows it: opening that inode
// answers ESTALE. A new file written under the name is the server's again.
class ServerForgot : public FaultyCalls {
 public:
  explicit ServerForgot(const std::string& path) : path_(path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) ino_ = st.st_ino;
  }
  int Open(const char* path, int flags, mode_t mode) override {
    struct stat st;
    if (path_ == path && ::stat(path, &st) == 0 && st.st_ino == ino_) {
      errno = ESTALE;
      return -1;
    }
    return FaultyCalls::Open(path, flags, mode);
  }

 private:
  std::string path_;
  ino_t ino_ = 0;
};

class SharedStoreTest : public ::testing::Test {
 protected:
  // Starts an upload of abc with one VM file written.
  static void Start(VersionBuilder& builder) {
    ASSERT_FALSE(builder.InitVersion("abc", ""));
    StringBody config("name: abc\n");
    auto vm_file = Part("abc.yaml", config);
    ASSERT_TRUE(builder.WriteVmFile(vm_file));
  }
  std::chrono::system_clock::time_point ModTime(const std::string& rel) {
    auto time = FreshModTime(store.Path(rel));
    EXPECT_TRUE(time.ok());
    return time.value;
  }
  TempStore store;
};

// Whether an upload is alive is judged by the file server's clock alone: a
// server far behind this host does not make a live upload look abandoned,
// one far ahead does not keep an abandoned one alive.
TEST_F(SharedStoreTest, StalenessFollowsTheFileServersClock) {
  for (auto offset : {-1h, 1h}) {
    SCOPED_TRACE("server clock " + std::to_string(offset.count()) + " h from this host's");
    TempStore fresh;
    fresh.Version("abc", "0", "abc");
    ServerClock server(offset);
    VersionBuilder live;
    Start(live);
    {
      VersionBuilder second;
      EXPECT_TRUE(IsKind(second.InitVersion("abc", ""), ErrorKind::kVersionUploadInProgress));
      second.Finish();
      EXPECT_TRUE(IsKind(CheckVersionCreationRequest("abc", "", {}, {}, kUploadHeartBeat).error,
                         ErrorKind::kVersionUploadInProgress));
    }
    server.Advance(9s);  // the heartbeat is 9 s old by the server's clock: alive
    EXPECT_TRUE(UploadDirIsAlive("abc", "1.upload", kUploadHeartBeat));
    server.Advance(2s);  // 11 s without a heartbeat
    EXPECT_FALSE(UploadDirIsAlive("abc", "1.upload", kUploadHeartBeat));
    VersionBuilder taker;
    ASSERT_FALSE(taker.InitVersion("abc", ""));
    EXPECT_EQ(taker.versionString(), "1");
    EXPECT_TRUE(IsKind(live.Finish(), ErrorKind::kVersionUpload));
    EXPECT_FALSE(taker.Finish());
  }
}

// When the store's clock cannot be read nothing is taken over.
TEST_F(SharedStoreTest, UnreadableClockKeepsTheUploadAlive) {
  store.Version("abc", "0", "abc");
  store.Version("abc", "1.upload", "");
  store.Write("vm_dir/abc/1.upload/.progress", "");
  store.Age("vm_dir/abc/1.upload/.progress", 30s);
  for (Kind kind : {Kind::kUtimes, Kind::kStat}) {
    SCOPED_TRACE(sd::SystemCalls::KindName(kind));
    FaultyCalls faults;
    faults.FailNth(1, EIO, kind);
    EXPECT_TRUE(UploadDirIsAlive("abc", "1.upload", kUploadHeartBeat));
    EXPECT_TRUE(faults.Failed());
  }
  EXPECT_FALSE(UploadDirIsAlive("abc", "1.upload", kUploadHeartBeat));
}

// After a take-over the old builder's heartbeat and writes reach nothing:
// the new upload's directory keeps exactly its own files and times.
TEST_F(SharedStoreTest, TakenOverBuilderCannotWriteIntoTheNewDirectory) {
  store.Version("abc", "0", "abc");
  VersionBuilder old;
  Start(old);
  store.Age("vm_dir/abc/1.upload/.progress", 30s);
  VersionBuilder taker;
  ASSERT_FALSE(taker.InitVersion("abc", ""));
  store.Age("vm_dir/abc/1.upload/.progress", 4s);
  const auto before = ModTime("vm_dir/abc/1.upload/.progress");

  EXPECT_TRUE(old.UpdateInProgress().has_value()) << "the old heartbeat has no file to touch";
  StringBody late("late"), image("img");
  auto late_image = Part("late.img", image);
  EXPECT_FALSE(old.WriteImageFile(late_image)) << "the lost heartbeat stops the upload";
  EXPECT_EQ(image.reads(), 0);
  auto late_file = Part("late.yaml", late);
  EXPECT_FALSE(old.WriteVmFile(late_file));
  EXPECT_TRUE(IsKind(old.Finish(), ErrorKind::kVersionUpload));

  EXPECT_EQ(ModTime("vm_dir/abc/1.upload/.progress"), before);
  EXPECT_FALSE(store.Exists("vm_dir/abc/1.upload/late.yaml"));
  EXPECT_EQ(store.Read("vm_dir/abc/1.upload/images"), "");
  EXPECT_FALSE(taker.UpdateInProgress().has_value());
  EXPECT_FALSE(taker.Finish());
  EXPECT_EQ(sd::ListVersionVmFiles("abc", "1"),
            (std::vector<std::string>{"images", "state_files", "tag"}));
}

// The commit takes the number only when versions 0..N-1 are all there and
// N is not: a revert or another commit through another host meanwhile
// fails the push instead of leaving a gap or replacing a version.
TEST_F(SharedStoreTest, CommitRefusesGapsAndTakenNumbers) {
  struct Case {
    const char* what;
    std::function<void(const TempStore&)> meanwhile;
    std::vector<std::string> versions_after;
  };
  const Case cases[] = {
      {"version 1 removed",
       [](const TempStore& s) { std::filesystem::remove_all(s.Path("vm_dir/abc/1")); },
       {"0"}},
      {"version 0 removed",
       [](const TempStore& s) { std::filesystem::remove_all(s.Path("vm_dir/abc/0")); },
       {"1"}},
      {"version 2 committed elsewhere",
       [](const TempStore& s) { s.MakeDir("vm_dir/abc/2"); },
       {"0", "1", "2"}},
      {"version 3 appeared",
       [](const TempStore& s) { s.MakeDir("vm_dir/abc/3"); },
       {"0", "1", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStore fresh;
    fresh.Version("abc", "0", "abc");
    fresh.Version("abc", "1", "abc");
    VersionBuilder builder;
    Start(builder);
    ASSERT_EQ(builder.versionString(), "2");
    c.meanwhile(fresh);
    EXPECT_TRUE(IsKind(builder.Finish(), ErrorKind::kVersionUpload));
    EXPECT_EQ(sd::ListVmVersions("abc"), c.versions_after);
    EXPECT_FALSE(fresh.Exists("vm_dir/abc/2.upload"));
  }
}

// A 200 means every listed shared file is there: a file the upload skipped
// because the store held it, removed before the commit, fails the push and
// commits nothing (and a first push leaves no template behind).
TEST_F(SharedStoreTest, CommitConfirmsEveryListedSharedFile) {
  for (bool first_push : {false, true}) {
    SCOPED_TRACE(first_push ? "first push" : "later push");
    TempStore fresh;
    if (!first_push) fresh.Version("abc", "0", "abc");
    fresh.Image("held.img", 4);
    fresh.State("held.st", 4);
    for (const char* removed : {"images_dir/held.img", "state_file_dir/held.st"}) {
      VersionBuilder builder;
      Start(builder);
      StringBody none_i(""), none_s("");
      auto image = Part("held.img", none_i);
      auto state = Part("held.st", none_s);
      ASSERT_TRUE(builder.WriteImageFile(image));
      ASSERT_TRUE(builder.WriteStateFile(state));
      EXPECT_EQ(none_i.reads(), 0) << "held: the body is not read";
      std::filesystem::rename(fresh.Path(removed), fresh.Path("gone"));
      EXPECT_TRUE(IsKind(builder.Finish(), ErrorKind::kVersionUpload)) << removed;
      EXPECT_EQ(sd::ListVmVersions("abc").size(), first_push ? 0u : 1u);
      EXPECT_EQ(fresh.Exists("vm_dir/abc"), !first_push);
      std::filesystem::rename(fresh.Path("gone"), fresh.Path(removed));
    }
  }
}

// Each lock the commit takes first (the store lock, then one confirmation
// per listed file) failing fails the push; nothing is committed.
TEST_F(SharedStoreTest, CommitFailsWhenAConfirmationFails) {
  FaultyCalls faults;
  for (long n = 0; n <= 3; ++n) {
    SCOPED_TRACE("failing lock " + std::to_string(n));
    TempStore fresh;
    fresh.Version("abc", "0", "abc");
    fresh.Image("a.img", 4);
    fresh.Image("b.img", 4);
    VersionBuilder builder;
    Start(builder);
    for (const char* name : {"a.img", "b.img"}) {
      StringBody none("");
      auto image = Part(name, none);
      ASSERT_TRUE(builder.WriteImageFile(image));
    }
    faults.FailNth(n, EIO, Kind::kFlock);
    auto finished = builder.Finish();
    if (n == 0) {
      ASSERT_FALSE(finished);
      ASSERT_GE(faults.Count(Kind::kFlock), 3) << "the store lock and one per listed file";
      continue;
    }
    EXPECT_TRUE(IsKind(finished, ErrorKind::kVersionUpload));
    EXPECT_EQ(sd::ListVmVersions("abc"), std::vector<std::string>{"0"});
  }
}

// The push check and the upload ask the file server whether a shared file is
// held: a file that another host removed, still shown by this host's cache,
// is reported missing and its body is received.
TEST_F(SharedStoreTest, HeldFilesAreConfirmedByTheFileServer) {
  store.Image("b.img", 3);
  ASSERT_TRUE(sd::IsImageFileExists("b.img")) << "the cache's view: the file is there";
  ServerForgot server(store.Path("images_dir/b.img"));
  auto check = CheckVersionCreationRequest("abc", "", {}, {{"b.img", 0, {}}}, kUploadHeartBeat);
  ASSERT_TRUE(check.ok());
  EXPECT_FALSE(check.value.Images.at("b.img"));

  VersionBuilder builder;
  Start(builder);
  StringBody body("fresh");
  auto image = Part("b.img", body);
  ASSERT_TRUE(builder.WriteImageFile(image));
  EXPECT_GT(body.reads(), 0);
  ASSERT_FALSE(builder.Finish());
  EXPECT_EQ(store.Read("images_dir/b.img"), "fresh");
}

// The confirmation's own failures are failures, not answers.
TEST_F(SharedStoreTest, ConfirmSharedFileAnswers) {
  store.Image("a.img", 1);
  store.MakeDir("images_dir/dir.img");
  EXPECT_TRUE(ConfirmSharedFile("images_dir", "a.img").value);
  EXPECT_FALSE(ConfirmSharedFile("images_dir", "none.img").value);
  EXPECT_FALSE(ConfirmSharedFile("images_dir", "none.img").error);
  EXPECT_TRUE(ConfirmSharedFile("images_dir", "dir.img").error) << "not a regular file";
  for (Kind kind : {Kind::kOpen, Kind::kFlock, Kind::kStat}) {
    SCOPED_TRACE(sd::SystemCalls::KindName(kind));
    FaultyCalls faults;
    faults.FailNth(1, EIO, kind);
    EXPECT_TRUE(ConfirmSharedFile("images_dir", "a.img").error);
    faults.FailNth(1, ESTALE, kind);
    auto stale = ConfirmSharedFile("images_dir", "a.img");
    EXPECT_FALSE(stale.error);
    EXPECT_FALSE(stale.value) << "a handle the server no longer knows: the file is gone";
  }
}

}  // namespace
}  // namespace registry_logic
