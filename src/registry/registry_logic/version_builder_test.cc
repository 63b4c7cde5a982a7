/*
 * Runs pushes through VersionBuilder against a temporary store and checks what lies on disk after
 * the steps: InitVersion makes N.upload, the write calls fill it and the shared directories, and
 * Finish renames it to N or discards it. Push does the whole sequence for tests that only need its
 * result. Others keep a builder open and change the store between its calls, by aging the progress
 * file, deleting the template or starting a second builder. The concurrent tests race threads or
 * forked processes over one store, where the directories and locks on disk decide who wins.
 */
#include "registry/registry_logic/version_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "registry/registry_logic/deletion.h"
#include "registry/registry_logic/templates.h"
#include "registry/registry_logic/test_util.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/system_calls.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

using storage_driver::testing::TempStore;
using testing::Part;
using testing::StringBody;
using testing::WriteTypicalParts;

// States neither size nor digest, so the push check can only answer by name.
FileHeader Named(const std::string& name) {
  FileHeader header;
  header.Filename = name;
  return header;
}

class VersionBuilderTest : public ::testing::Test {
 protected:
  // Cached sizes outlive the store of a single test, so those of the ids used here are dropped
  // before each one.
  void SetUp() override {
    for (const char* id : {"abc", "other"})
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
  }
  // A complete push: one VM file and the given images.
  MaybeError Push(const std::string& id,
                  const std::vector<std::pair<std::string, std::string>>& images,
                  const std::string& tag = "") {
    VersionBuilder builder;
    // Finish is called even after a refused InitVersion, but the caller gets the error of
    // InitVersion, which tells why the push could not start.
    if (auto err = builder.InitVersion(id, tag)) {
      builder.Finish();
      return err;
    }
    StringBody config("name: " + id + "\n");
    auto vm_file = Part(id + ".yaml", config);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(builder.WriteVmFile(vm_file));
    for (const auto& [name, body_text] : images) {
      // An empty text is only good for an image the store already holds; for a missing one the
      // write fails, and the push with it.
      StringBody body(body_text);
      auto part = Part(name, body);
      EXPECT_TRUE(builder.WriteImageFile(part));
    }
    return builder.Finish();
  }
  TempStore store;
};

TEST_F(VersionBuilderTest, FirstPushCreatesTemporaryDirectoryThenCommits) {
  const mode_t saved_mask = ::umask(0);  // so the received file's 0644 is not the mask's doing
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", "t"));
  // All four must be there before the first part arrives: the progress file marks the upload as
  // alive and the lists take the names of shared files.
  for (const char* f : {".progress", "tag", "images", "state_files"}) {
    EXPECT_TRUE(store.Exists(std::string("vm_dir/abc/0.upload/") + f)) << f;
  }
  WriteTypicalParts(builder);
  EXPECT_FALSE(builder.UpdateInProgress());
  ASSERT_FALSE(builder.Finish());
  EXPECT_FALSE(store.Exists("vm_dir/abc/0.upload"));
  EXPECT_FALSE(store.Exists("vm_dir/abc/0/.progress"));
  // "IMAGE" has 5 bytes and "ST" has 2, which makes 7. The VM file's bytes are not counted.
  EXPECT_EQ(store.Read("vm_dir/abc/0/size"), "7");
  EXPECT_EQ(store.Read("vm_dir/abc/size"), "7");
  EXPECT_EQ(store.Read("vm_dir/abc/0/tag"), "t");
  EXPECT_EQ(store.Read("vm_dir/abc/0/images"), "a.img\n");
  EXPECT_EQ(store.Read("images_dir/a.img"), "IMAGE");
  EXPECT_FALSE(store.Exists("images_dir/a.img.upload"));
  struct stat st;
  ::stat(store.Path("images_dir/a.img").c_str(), &st);
  // With the mask at 0 the mode has to be set by the code itself.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ::stat(store.Path("vm_dir/abc/0/abc.yaml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0666);  // VM files keep the creation mode
  ::umask(saved_mask);
  auto vm = GetVm("abc");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Versions.size(), 1u);
  // The image is held by now, so an empty body is enough, and the version gets the next number, 1.
  ASSERT_FALSE(Push("abc", {{"a.img", ""}}));
  EXPECT_TRUE(store.Exists("vm_dir/abc/1"));
}

// A template size computed (and cached) before a push is not answered after it.
TEST_F(VersionBuilderTest, CommitReplacesCachedTemplateSize) {
  store.Image("a.img", 4);
  store.Version("abc", "0", "abc", {"a.img"});
  // This call computes the size and puts it in the cache; without it the check after the push
  // would prove nothing about stale values.
  auto before = GetVm("abc");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Size, 4);
  ASSERT_FALSE(Push("abc", {{"a.img", ""}, {"b.img", "123456"}}));
  auto after = GetVm("abc");
  ASSERT_TRUE(after);
  // The new version lists a.img with 4 bytes and b.img with 6, so it has 10. The template also has
  // 10 and not 14, because a.img is counted once although both versions list it.
  EXPECT_EQ(after->Size, 10);
  EXPECT_EQ(after->Versions[1].Size, 10);
}

// The size files are in place when the version appears and when its commit
// is announced (both under the store lock): no process on the store can
// compute, and cache, a size of its own in between, nor does a size file
// computed earlier land after a later change.
TEST_F(VersionBuilderTest, SizeFilesAreInPlaceWhenTheVersionAppears) {
  // Reads the size files at two moments of a commit, from inside the system calls that make them,
  // because their state in between cannot be seen once the push has returned.
  struct SizeWatch : storage_driver::PosixSystemCalls {
    explicit SizeWatch(const TempStore& store) : store(store) {
      storage_driver::SetSystemCalls(this);
    }
    ~SizeWatch() override { storage_driver::SetSystemCalls(nullptr); }
    // A missing file gets a text of its own, so it cannot be taken for one with a wrong size.
    std::string Size(const std::string& rel) const {
      return store.Exists(rel) ? store.Read(rel) : "(none)";
    }
    int Renameat(int from_dir, const char* from, int to_dir, const char* to) override {
      // Read before the rename goes through, so the file is still under the temporary name.
      if (std::string(to) == "1") at_rename = Size("vm_dir/abc/1.upload/size");
      return PosixSystemCalls::Renameat(from_dir, from, to_dir, to);
    }
    int Rename(const char* from, const char* to) override {
      // The store change is announced by renaming a new changes file into place. The version has
      // its final name by then, so its size is looked up under 1 and no longer under 1.upload.
      if (std::string_view(to).ends_with(std::string("/") + storage_driver::kChangesFile)) {
        at_stamp = {Size("vm_dir/abc/1/size"), Size("vm_dir/abc/size")};
      }
      return PosixSystemCalls::Rename(from, to);
    }
    const TempStore& store;
    // The starting texts differ from any size, so a commit that never makes the expected rename
    // fails the comparison.
    std::string at_rename = "(no rename)";
    std::pair<std::string, std::string> at_stamp{"(no stamp)", "(no stamp)"};
  };
  store.Image("a.img", 4);
  store.Version("abc", "0", "abc", {"a.img"});
  {
    // The inner block ends the watch before the final state is read with the ordinary calls.
    SizeWatch watch(store);
    ASSERT_FALSE(Push("abc", {{"a.img", ""}, {"b.img", "123456"}}));
    EXPECT_EQ(watch.at_rename, "10");
    EXPECT_EQ(watch.at_stamp, std::make_pair(std::string("10"), std::string("10")));
  }
  EXPECT_EQ(store.Read("vm_dir/abc/1/size"), "10");
  EXPECT_EQ(store.Read("vm_dir/abc/size"), "10");
}

TEST_F(VersionBuilderTest, ExistingSharedFileIsRecordedButNotRead) {
  store.Image("a.img", 4);
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  StringBody body("different body");
  auto part = Part("a.img", body);
  EXPECT_TRUE(builder.WriteImageFile(part));
  // Not one read: the held file decides before the body is touched, so the different content goes
  // unnoticed when the part states no digest.
  EXPECT_EQ(body.reads(), 0);
  EXPECT_EQ(store.Read("images_dir/a.img"), "iiii");
  // The name is listed although nothing was received. The list is what makes the file belong to
  // this version.
  EXPECT_EQ(store.Read("vm_dir/abc/0.upload/images"), "a.img\n");
  // Ends the push without a commit, so Finish has to return an error.
  builder.MarkFailed();
  EXPECT_TRUE(builder.Finish());
}

TEST_F(VersionBuilderTest, FailedPartKeepsEarlierFilesAndDiscardsVersion) {
  store.Version("abc", "0", "abc");
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  // The second body delivers some bytes and then a connection error, as when a client goes away in
  // the middle of a part.
  StringBody first("ONE"), broken("partial", std::make_error_code(std::errc::connection_reset));
  auto p1 = Part("one.img", first);
  auto p2 = Part("two.img", broken);
  EXPECT_TRUE(builder.WriteImageFile(p1));
  EXPECT_FALSE(builder.WriteImageFile(p2));
  StringBody later("x");
  auto p3 = Part("three.img", later);
  EXPECT_FALSE(builder.WriteImageFile(p3));  // no writes after the first failure
  EXPECT_EQ(later.reads(), 0);
  auto err = builder.Finish();
  ASSERT_TRUE(IsKind(err, ErrorKind::kVersionUpload));
  EXPECT_EQ(err->Text(), "version upload failed for vm abc");
  // A shared file that was received whole stays, even though the version that listed it is
  // discarded.
  EXPECT_EQ(store.Read("images_dir/one.img"), "ONE");
  EXPECT_FALSE(store.Exists("images_dir/two.img"));
  // A read error also removes the partial file, unlike a body that merely ends early, which leaves
  // it for the next transfer to replace.
  EXPECT_FALSE(store.Exists("images_dir/two.img.upload"));
  EXPECT_FALSE(store.Exists("vm_dir/abc/1.upload"));
  // The template existed before, so only the new upload is removed from it.
  EXPECT_TRUE(store.Exists("vm_dir/abc/0"));
}

// The push check said "held", a deletion removed the file, and the client
// sends the empty part it is allowed to send: the push must fail rather than
// store a 0-byte file under the image's name.
TEST_F(VersionBuilderTest, EmptyPartForMissingSharedFileFailsThePush) {
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  StringBody empty("");
  auto part = Part("gone.img", empty);
  // Nothing is held under the name, so the part has to supply the content, and an empty body
  // cannot.
  EXPECT_FALSE(builder.WriteImageFile(part));
  EXPECT_TRUE(IsKind(builder.Finish(), ErrorKind::kVersionUpload));
  EXPECT_FALSE(store.Exists("images_dir/gone.img"));
  EXPECT_FALSE(store.Exists("images_dir/gone.img.upload"));
}

TEST_F(VersionBuilderTest, FailedFirstPushRemovesTemplateDirectory) {
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  builder.MarkFailed();
  EXPECT_TRUE(IsKind(builder.Finish(), ErrorKind::kVersionUpload));
  // InitVersion created the template's directory, so the discard takes that away too. An empty
  // template must not stay behind.
  EXPECT_FALSE(store.Exists("vm_dir/abc"));
}

TEST_F(VersionBuilderTest, ShortBodyLeavesTemporaryAndNextTransferReplacesIt) {
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  StringBody short_body("12345");
  // Declares 10 bytes but delivers 5, so the transfer ends without an error and is still
  // incomplete.
  auto part = Part("a.img", short_body, 10);
  EXPECT_FALSE(builder.WriteImageFile(part));
  EXPECT_EQ(store.Read("images_dir/a.img.upload"), "12345");
  builder.Finish();
  ASSERT_FALSE(Push("abc", {{"a.img", "xyz"}}));
  // The new body is shorter than the leftover "12345". If the temporary file were not emptied
  // first, the result would be "xyz45".
  EXPECT_EQ(store.Read("images_dir/a.img"), "xyz");
  EXPECT_FALSE(store.Exists("images_dir/a.img.upload"));
}

TEST_F(VersionBuilderTest, RefusedNamesAndIds) {
  const std::vector<std::string> bad_ids = {"", ".", "..", "a/b", "../x"};
  for (const auto& id : bad_ids) {
    VersionBuilder builder;
    EXPECT_TRUE(IsKind(builder.InitVersion(id, ""), ErrorKind::kVersionUpload)) << id;
    // No error here does not mean a commit: the id was refused before anything was created, so
    // there is nothing to discard or report.
    EXPECT_FALSE(builder.Finish()) << id;  // nothing recorded, nothing to do
  }
  // Besides names that leave the directory, these are names the builder or the size code uses in a
  // version's directory. A part under such a name would overwrite the push's own files.
  const std::vector<std::string> bad_vm_files = {"..",  "a/b",  "images",    "state_files",
                                                 "tag", "size", ".progress", "tmpsize_abc"};
  for (const auto& name : bad_vm_files) {
    // A new builder for each name, since a refused part fails the whole upload and would make
    // later writes fail as well.
    VersionBuilder builder;
    ASSERT_FALSE(builder.InitVersion("abc", ""));
    StringBody body("x");
    auto part = Part(name, body);
    EXPECT_FALSE(builder.WriteVmFile(part)) << name;
    builder.Finish();
  }
  // x.upload is refused because it is the temporary name under which a shared file x would be
  // received.
  const std::vector<std::string> bad_shared = {"", "..", "../vm_dir", "a/b", "x.upload"};
  for (const auto& name : bad_shared) {
    VersionBuilder builder;
    ASSERT_FALSE(builder.InitVersion("abc", ""));
    StringBody body("x");
    auto part = Part(name, body);
    EXPECT_FALSE(builder.WriteImageFile(part)) << name;
    EXPECT_FALSE(builder.WriteStateFile(part)) << name;
    builder.Finish();
  }
  // Every discarded push has to remove the template directory again, and no name may have led to a
  // file outside its place, such as ../x beside vm_dir.
  EXPECT_FALSE(store.Exists("vm_dir/abc"));
  EXPECT_FALSE(store.Exists("x"));
  EXPECT_FALSE(store.Exists("vm_dir/x"));
}

// A stale upload taken over also loses the partial bodies of the shared files
// it was receiving when it was abandoned, except one another upload is
// receiving now.
TEST_F(VersionBuilderTest, InProgressStaleAndTagRefusals) {
  store.Version("abc", "0", "abc");
  store.Version("abc", "1", "abc", {}, {}, "t");
  store.Version("abc", "2.upload", "", {"half.img", "busy.img"}, {"half.state"});
  store.Write("images_dir/half.img.upload", "partial");
  store.Write("state_file_dir/half.state.upload", "partial");
  storage_driver::NamedFileLock receiving;
  // Holding the lock on the temporary file makes busy.img look as if another upload were receiving
  // it. It has to stay held until the end of the test.
  ASSERT_FALSE(receiving.Acquire(store.Path("images_dir/busy.img.upload")));
  store.Write("vm_dir/abc/2.upload/.progress", "");
  // 3 seconds is within the heartbeat limit, so the upload still counts as alive; the 30 seconds
  // set further down are beyond it.
  store.Age("vm_dir/abc/2.upload/.progress", std::chrono::seconds(3));
  {
    VersionBuilder builder;
    auto err = builder.InitVersion("abc", "");
    ASSERT_TRUE(IsKind(err, ErrorKind::kVersionUploadInProgress));
    EXPECT_EQ(err->Text(), "version upload in progress for vm abc");
    // The refused builder created nothing, so Finish has nothing to discard and must leave the
    // other upload's directory alone.
    EXPECT_FALSE(builder.Finish());
    EXPECT_TRUE(store.Exists("vm_dir/abc/2.upload/.progress"));  // the other upload's, untouched
    auto check = CheckVersionCreationRequest("abc", "", {}, {}, kUploadHeartBeat);
    EXPECT_TRUE(IsKind(check.error, ErrorKind::kVersionUploadInProgress));
  }
  // The upload is stale from here on, so the next refusal can only come from the tag, which
  // version 1 already carries.
  store.Age("vm_dir/abc/2.upload/.progress", std::chrono::seconds(30));
  {
    VersionBuilder builder;
    auto err = builder.InitVersion("abc", "t");
    ASSERT_TRUE(IsKind(err, ErrorKind::kVersionAlreadyExist));
    EXPECT_EQ(err->Text(), "version with tag t already exist for vm abc");
    builder.Finish();
  }
  {
    VersionBuilder builder;
    ASSERT_FALSE(builder.InitVersion("abc", ""));
    // The takeover reuses the number of the abandoned upload instead of skipping to 3.
    EXPECT_EQ(builder.versionString(), "2");
    // A push without any part commits too: the empty lists name no shared file that would have to
    // be confirmed.
    EXPECT_TRUE(builder.Finish() == std::nullopt);
  }
  EXPECT_TRUE(store.Exists("vm_dir/abc/2"));
  EXPECT_FALSE(store.Exists("images_dir/half.img.upload"));
  EXPECT_FALSE(store.Exists("state_file_dir/half.state.upload"));
  EXPECT_TRUE(store.Exists("images_dir/busy.img.upload"));
}

TEST_F(VersionBuilderTest, UploadDirectoryWithoutProgressFileTurnsStale) {
  store.Version("abc", "0", "abc");
  store.MakeDir("vm_dir/abc/1.upload");  // a crash before the progress file
  {
    VersionBuilder builder;
    // Without a progress file the age of the directory itself decides. It was just made, so
    // another process may be about to write the file.
    EXPECT_TRUE(IsKind(builder.InitVersion("abc", ""), ErrorKind::kVersionUploadInProgress));
    builder.Finish();
  }
  store.Age("vm_dir/abc/1.upload", std::chrono::seconds(30));
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  EXPECT_EQ(builder.versionString(), "1");
  EXPECT_FALSE(builder.Finish());
}

TEST_F(VersionBuilderTest, StrayEntriesDoNotShiftTheNumbering) {
  store.Version("abc", "0", "abc");
  store.Write("vm_dir/abc/notes.txt", "operator notes");
  store.MakeDir("vm_dir/abc/backup");
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  // Only entries named by a number count as versions; the text file and the backup directory must
  // not push the number to 3.
  EXPECT_EQ(builder.versionString(), "1");
  EXPECT_FALSE(builder.Finish());
  EXPECT_EQ(storage_driver::ListVmVersions("abc"), (std::vector<std::string>{"0", "1"}));
  // A stray file holding the next temporary name fails the push instead of
  // sending InitVersion round for ever (under the store lock).
  store.Write("vm_dir/abc/2.upload", "stray");
  VersionBuilder blocked;
  EXPECT_TRUE(IsKind(blocked.InitVersion("abc", ""), ErrorKind::kVersionUpload));
  // Finish reports a failure here, unlike after a refused id, because the id was good and the push
  // failed on the store.
  EXPECT_TRUE(IsKind(blocked.Finish(), ErrorKind::kVersionUpload));
  // The stray file is not the builder's, so the clean-up must not remove it.
  EXPECT_EQ(store.Read("vm_dir/abc/2.upload"), "stray");
  EXPECT_EQ(storage_driver::ListVmVersions("abc"), (std::vector<std::string>{"0", "1"}));
}

TEST_F(VersionBuilderTest, PushCheckAnswersPerFile) {
  store.Image("have.img", 1);
  store.State("have.st", 1);
  auto fresh = CheckVersionCreationRequest(
      "new", "t", {Named("have.st"), Named("no.st")},
      {Named("have.img"), Named("no.img"), Named("../have.img"), Named("have.img")},
      kUploadHeartBeat);
  ASSERT_TRUE(fresh.ok());
  // have.img was asked twice but is answered once, since the answers are kept by name. The name
  // with a path is answered with false instead of failing the check.
  EXPECT_EQ(boost::json::serialize(ToJson(fresh.value)),
            R"({"images":{"../have.img":false,"have.img":true,"no.img":false},)"
            R"("state_files":{"have.st":true,"no.st":false}})");
  store.Version("abc", "0", "abc", {}, {}, "t");
  // The tag is taken now, so the check fails as a whole and the held image is not reported.
  auto tagged = CheckVersionCreationRequest("abc", "t", {}, {Named("have.img")}, kUploadHeartBeat);
  EXPECT_TRUE(IsKind(tagged.error, ErrorKind::kVersionAlreadyExist));
}

// Safety 4: a commit whose temporary directory vanished is a failure.
TEST_F(VersionBuilderTest, FinishFailsWhenTemplateWasDeletedMeanwhile) {
  store.Version("abc", "0", "abc");
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  // Deletes the template while the upload is open, its temporary directory included.
  ASSERT_FALSE(DeleteVmAndFiles("abc"));
  EXPECT_TRUE(IsKind(builder.Finish(), ErrorKind::kVersionUpload));
  // The failed commit must not bring the deleted template back.
  EXPECT_FALSE(store.Exists("vm_dir/abc"));
}

// A taken-over upload (its heartbeat stopped too long) must neither commit
// nor remove the directory of the upload that took over.
TEST_F(VersionBuilderTest, TakenOverUploadNeitherCommitsNorRemovesTheNewOne) {
  store.Version("abc", "0", "abc");
  VersionBuilder slow;
  ASSERT_FALSE(slow.InitVersion("abc", ""));
  // Makes the first upload look as if its heartbeat had stopped, without waiting for the limit to
  // pass.
  store.Age("vm_dir/abc/1.upload/.progress", std::chrono::seconds(30));
  VersionBuilder fresh;
  ASSERT_FALSE(fresh.InitVersion("abc", ""));
  // A directory named 1.upload does exist, but it belongs to the second builder. The name alone
  // must not be enough for a commit.
  EXPECT_TRUE(IsKind(slow.Finish(), ErrorKind::kVersionUpload));
  EXPECT_TRUE(store.Exists("vm_dir/abc/1.upload/.progress"));
  EXPECT_FALSE(fresh.Finish());
  EXPECT_TRUE(store.Exists("vm_dir/abc/1"));
  // The same takeover for the discarding path: a failed upload that lost its directory must not
  // clean up the one that now bears the name.
  VersionBuilder failing;
  ASSERT_FALSE(failing.InitVersion("abc", ""));
  store.Age("vm_dir/abc/2.upload/.progress", std::chrono::seconds(30));
  VersionBuilder winner;
  ASSERT_FALSE(winner.InitVersion("abc", ""));
  failing.MarkFailed();
  EXPECT_TRUE(failing.Finish().has_value());
  EXPECT_TRUE(store.Exists("vm_dir/abc/2.upload"));
  EXPECT_FALSE(winner.Finish());
}

// Safety 1: pushes of one template starting together; exactly one starts.
TEST_F(VersionBuilderTest, ConcurrentInitVersionOnlyOneWinsThreads) {
  store.Version("abc", "0", "abc");
  constexpr int kThreads = 8;
  std::atomic<int> started{0}, in_progress{0};
  // The threads spin on this flag, so they reach InitVersion at nearly the same time and not in
  // the order they were created.
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<VersionBuilder>> builders;
  for (int i = 0; i < kThreads; ++i) builders.push_back(std::make_unique<VersionBuilder>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop goes on changing it; the counters and builders are
    // shared and outlive the threads.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto err = builders[i]->InitVersion("abc", "");
      if (!err) ++started;
      if (IsKind(err, ErrorKind::kVersionUploadInProgress)) ++in_progress;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  // With 8 threads, 1 starts and 7 are refused as in progress. The two counts cover all of them,
  // so no other error can have occurred.
  EXPECT_EQ(in_progress.load(), kThreads - 1);
  // The refused builders finish as well, in any order around the winner, and must not disturb its
  // directory: version 1 still has to appear.
  for (auto& b : builders) b->Finish();
  EXPECT_EQ(storage_driver::ListVmVersions("abc"), (std::vector<std::string>{"0", "1"}));
}

TEST_F(VersionBuilderTest, ConcurrentInitVersionOnlyOneWinsProcesses) {
  store.Version("abc", "0", "abc");
  constexpr int kProcesses = 4;
  // Serves as a starting gate. Each child closes its own copy of the write end and blocks in read,
  // which returns at end of file once the parent closes the last copy.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      ::close(go[1]);
      (void)!::read(go[0], &c, 1);
      VersionBuilder builder;
      // The exit code carries the result: 0 started, 1 refused as in progress, 2 any other error.
      // _exit runs no destructors, so the winner's fresh directory stays as it is and a child that
      // comes late still finds an upload in progress.
      auto err = builder.InitVersion("abc", "");
      ::_exit(err ? (IsKind(err, ErrorKind::kVersionUploadInProgress) ? 1 : 2) : 0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases all children at once
  int winners = 0, refused = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    winners += WEXITSTATUS(status) == 0;
    refused += WEXITSTATUS(status) == 1;
  }
  // 1 winner and 3 refused make up all 4 children, which rules out exit code 2.
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(refused, kProcesses - 1);
}

// Safety 2: two uploads receive one shared name at once; the result is one
// whole body, never a mixture, and no temporary file stays behind.
TEST_F(VersionBuilderTest, SameSharedNameReceivedConcurrentlyNeverMixes) {
  // Both bodies have the same length and one letter each, so a mixture cannot be told by its size
  // but shows as soon as the content is compared.
  const std::string body_a(3 * 1024 * 1024, 'A'), body_b(3 * 1024 * 1024, 'B');
  for (int round = 0; round < 3; ++round) {
    std::string id_a = "a" + std::to_string(round), id_b = "b" + std::to_string(round);
    std::string name = "shared" + std::to_string(round) + ".img";
    std::atomic<bool> go{false};
    // The two pushes use different templates, so InitVersion lets both start and only the shared
    // image is contended. The VM file is written before the gate to keep the race on that image.
    auto push = [&](const std::string& id, const std::string& body_text) {
      VersionBuilder builder;
      ASSERT_FALSE(builder.InitVersion(id, ""));
      StringBody config("name: " + id + "\n"), body(body_text);
      auto vm_file = Part(id + ".yaml", config);
      builder.WriteVmFile(vm_file);
      while (!go) std::this_thread::yield();
      auto part = Part(name, body);
      // Both writes must succeed, whichever of them ends up supplying the stored body.
      EXPECT_TRUE(builder.WriteImageFile(part));
      EXPECT_FALSE(builder.Finish());
    };
    std::thread a(push, id_a, body_a), b(push, id_b, body_b);
    go = true;
    a.join();
    b.join();
    std::string stored = store.Read("images_dir/" + name);
    EXPECT_TRUE(stored == body_a || stored == body_b) << "mixed body in round " << round;
    EXPECT_FALSE(store.Exists("images_dir/" + name + ".upload"));
  }
}

// Safety 3: a deletion racing an upload that reuses an existing shared file
// never removes it, and the committed version's files all exist.
TEST_F(VersionBuilderTest, DeletionNeverRemovesFileAnUploadRecorded) {
  // Which thread comes first is left to the scheduler, so the race is repeated; ids and file names
  // change with the round so that no leftovers carry over.
  for (int round = 0; round < 20; ++round) {
    std::string old_id = "old" + std::to_string(round), new_id = "new" + std::to_string(round);
    std::string name = "base" + std::to_string(round) + ".img";
    store.Image(name, 8);
    // The old template is the only one that lists the file, so deleting it would remove the file
    // unless the upload has recorded the name by then.
    store.Version(old_id, "0", old_id, {name});
    std::atomic<bool> go{false};
    // A plain bool is enough: the upload thread writes it and it is read only after the join.
    bool committed = false;
    std::thread upload([&] {
      VersionBuilder builder;
      ASSERT_FALSE(builder.InitVersion(new_id, ""));
      StringBody config("name: " + new_id + "\n"), empty("");
      auto vm_file = Part(new_id + ".yaml", config);
      builder.WriteVmFile(vm_file);
      while (!go) std::this_thread::yield();
      auto part = Part(name, empty);  // the push check said the file is held
      // The result is not checked, because either outcome is allowed here; Finish tells which one
      // it was.
      builder.WriteImageFile(part);
      committed = !builder.Finish();
    });
    std::thread deletion([&] {
      while (!go) std::this_thread::yield();
      // The deletion itself has to succeed in both orders, even when it must leave the shared file
      // in place.
      EXPECT_FALSE(DeleteVmAndFiles(old_id));
    });
    go = true;
    upload.join();
    deletion.join();
    // Either the upload recorded the name first (the file survives with its
    // content and the version commits), or the deletion ran first (the push
    // fails and nothing is left under the name). Never a committed version
    // without its file, never an emptied file.
    if (committed) {
      ASSERT_TRUE(GetVm(new_id)) << round;
      // All 8 bytes must still be there; a size of 0 would mean that the empty part had replaced
      // the held file.
      EXPECT_EQ(store.Read("images_dir/" + name).size(), 8u) << round;
    } else {
      EXPECT_FALSE(GetVm(new_id)) << round;
      EXPECT_FALSE(store.Exists("images_dir/" + name)) << round;
    }
  }
}

// Safety 5: a process killed in the middle of a push leaves no visible
// partial version, and the next push takes the template over after 10 s.
TEST_F(VersionBuilderTest, KilledPushLeavesConsistentStoreAndIsTakenOver) {
  store.Version("abc", "0", "abc");
  // The child writes one byte once its parts are sent and then pauses, so the kill hits a known
  // state: a live upload directory and a partial image.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VersionBuilder builder;
    if (builder.InitVersion("abc", "")) ::_exit(2);
    StringBody config("name: abc\n"), image("half");
    auto vm_file = Part("abc.yaml", config);
    builder.WriteVmFile(vm_file);
    auto part = Part("big.img", image, 1000);  // short: stays a temporary file
    builder.WriteImageFile(part);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  auto vm = GetVm("abc");
  ASSERT_TRUE(vm);
  // The killed push is not counted as a version; only version 0 is seen.
  EXPECT_EQ(vm->Versions.size(), 1u);
  EXPECT_TRUE(IsKind(GetVersion("abc", "", 1).error, ErrorKind::kNoVmVersions) ||
              GetVersion("abc", "", 1).value.Number == 0);
  // The progress file is still recent, and nothing tells a dead process from a slow one before the
  // limit has passed.
  EXPECT_TRUE(vm->HasVersionUploadInProgress(kUploadHeartBeat));
  // 11 seconds is just past the limit of 10, so the same template object must now give the other
  // answer.
  store.Age("vm_dir/abc/1.upload/.progress", std::chrono::seconds(11));
  EXPECT_FALSE(vm->HasVersionUploadInProgress(kUploadHeartBeat));
  ASSERT_FALSE(Push("abc", {{"big.img", "whole"}}));
  // The partial "half" left by the killed process must not show in the new file.
  EXPECT_EQ(store.Read("images_dir/big.img"), "whole");
  // Version 0 and the taken-over number 1.
  EXPECT_EQ(GetVm("abc")->Versions.size(), 2u);
}

TEST_F(VersionBuilderTest, HeartbeatFromAnotherThreadWhileWriting) {
  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  std::atomic<bool> stop{false};
  std::thread heartbeat([&] {
    while (!stop) {
      // The result is ignored; what counts is that beating during the writes disturbs neither them
      // nor the commit.
      builder.UpdateInProgress();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 20; ++i) {
    StringBody body(std::string(1000, 'x'));
    auto part = Part("f" + std::to_string(i) + ".img", body);
    EXPECT_TRUE(builder.WriteImageFile(part));
  }
  // The heartbeat is stopped and joined before Finish, because the commit removes the progress
  // file that the heartbeat touches.
  stop = true;
  heartbeat.join();
  EXPECT_FALSE(builder.Finish());
}

}  // namespace
}  // namespace registry_logic
