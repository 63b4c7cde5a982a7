/*
 * Exercises the read model against real directories: each fixture test lays out versions, images
 * and state files in a temporary store, reads them back through the public functions and compares
 * fields, sizes or JSON. Several tests then change the store behind the reader's back, by another
 * process, a rewritten file or an altered file time, to pin down what is read afresh and what
 * comes from the size cache. That cache belongs to the whole process, so the fixture clears its
 * ids before each test. The last two tests need no store and check JSON shapes and error texts.
 */
#include "registry/registry_logic/templates.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "registry/registry_logic/deletion.h"
#include "registry/registry_logic/records.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

using storage_driver::testing::TempStore;

// googletest builds a new fixture object for each test, so each one starts with its own store.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size cacher is a singleton that outlives a test, and the tests share ids. Without this,
    // a size cached for "a" in one test could answer in the next. A new test that reads sizes
    // under another id has to add it here.
    for (const char* id : {"abc", "a", "b", "c", "inv", "up"}) {
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
    }
  }
  TempStore store;
};

// Sizes this process computed are never shown after another process (or
// host) changed the template: a revert, then a new version under the
// reverted number, each recorded as the server records it.
TEST_F(TemplatesTest, SizesComputedBeforeAnotherProcessesChangeAreNotShown) {
  store.Image("i", 4);
  store.Image("j", 10);
  store.Image("k", 20);
  // Version 0 lists 4 bytes and version 1 lists 10, hence the 14 expected below.
  store.Version("a", "0", "a", {"i"});
  store.Version("a", "1", "a", {"j"});
  auto before = GetVm("a");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->Size, 14);  // computed (no size files) and cached
  ASSERT_EQ(before->Versions.at(1).Size, 10);

  // The child gets a copy of this process's memory, so whatever it does to its own size cache
  // cannot reach the parent. The parent can learn of the change only through the store.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, which skips destructors and exit handlers, so the
  // copied fixture is not torn down and the remaining tests do not run twice.
  if (child == 0) {
    // Another server: reverts version 1, then commits a new version 1.
    if (DeleteVersion("a", "", -1)) ::_exit(1);
    std::filesystem::remove(store.Path("vm_dir/a/size"));  // as an upload does
    store.Version("a", "1", "a", {"k"});
    ::_exit(storage_driver::RecordStoreChange("a") ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 means that both the revert and the recording of the change succeeded; otherwise
  // the sizes below would prove nothing.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto after = GetVm("a");
  ASSERT_TRUE(after);
  // Version 0 still has 4 bytes and the new version 1 lists 20. A stale cache would give 14 and,
  // for version 1, 10.
  EXPECT_EQ(after->Size, 24);
  EXPECT_EQ(after->Versions.at(1).Size, 20);
  // GetVersion refreshes the cache on its own path, so it is checked apart from GetVm.
  auto pulled = GetVersion("a", "", 1);
  ASSERT_TRUE(pulled.ok());
  EXPECT_EQ(pulled.value.Size, 20);
}

TEST_F(TemplatesTest, AssemblesVisibleTemplateWithVersionsAndSizes) {
  store.Image("x", 100);
  store.Image("y", 50);
  store.State("s", 10);
  store.Version("abc", "0", "build-image", {"x"}, {}, "t0");
  // Version 1 adds up to 100 + 50 + 10 = 160. Image x is also listed by version 0 but counts once
  // in the template, so the template's size is 160 as well, not 260.
  store.Version("abc", "1", "build-image", {"x", "y"}, {"s"});
  store.Write("vm_dir/abc/1/nvram.bin", "n");
  store.Write("vm_dir/abc/1/a.yaml", "name: other\n");  // abc.yaml sorts later and wins
  store.Version("abc", "2.upload", "", {"z"});
  auto vm = GetVm("abc");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Name, "build-image");
  // The "2.upload" directory has no version number and is skipped.
  ASSERT_EQ(vm->Versions.size(), 2u);
  const VmVersion& v1 = vm->Versions[1];
  EXPECT_EQ(v1.Number, 1);
  EXPECT_EQ(v1.ConfigFile, "abc.yaml");
  EXPECT_EQ(v1.NvRamFile, "nvram.bin");
  EXPECT_EQ(v1.Images, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(v1.StateFiles, std::vector<std::string>{"s"});
  EXPECT_EQ(v1.Description, "d1");
  EXPECT_EQ(v1.Size, 160);
  EXPECT_EQ(vm->Versions[0].Tag, "t0");
  EXPECT_EQ(vm->Size, 160);  // the upload's list names no existing file
  // The first 40 characters end inside the key "versions", which fixes the order of the leading
  // keys without spelling out the versions.
  EXPECT_EQ(boost::json::serialize(ToJson(*vm)).substr(0, 40),
            R"({"id":"abc","name":"build-image","versio)");
}

TEST_F(TemplatesTest, ThreadPerListReadsTheSame) {
  store.Version("abc", "0", "n", {"a", "b"}, {"s"});
  // The mode is process-wide, so it is set back right after the one read that needs it; later
  // tests then read in line again.
  SetListReaders(ListReaders::kThreadPerList);
  auto threaded = GetVm("abc");
  SetListReaders(ListReaders::kInline);
  auto inline_read = GetVm("abc");
  ASSERT_TRUE(threaded && inline_read);
  // Comparing the JSON covers the order of the list entries as well as their values.
  EXPECT_EQ(boost::json::serialize(ToJson(*threaded)),
            boost::json::serialize(ToJson(*inline_read)));
}

TEST_F(TemplatesTest, InvisibleTemplatesAreLeftOut) {
  store.Version("a", "0", "alpha");
  store.Version("b", "0.upload", "beta");  // only an upload
  store.Version("c", "0", "gamma");
  store.Version("c", "1", "");  // latest has no name
  // Replaces the configuration with one that parses but has no name. Version 0 is still named
  // "gamma", yet the template must disappear, because only the latest version's name counts.
  store.Write("vm_dir/c/1/c.yaml", "description: x\n");
  store.Version("inv", "0", "");
  store.Write("vm_dir/inv/0/inv.yaml", ": : not yaml [");
  // A directory without versions and a plain file beside the templates fail for different reasons:
  // the first has no version to take a name from, the second is no directory.
  store.MakeDir("vm_dir/empty");
  store.Write("vm_dir/stray-file", "");
  EXPECT_FALSE(GetVm("b"));
  EXPECT_FALSE(GetVm("c"));
  EXPECT_FALSE(GetVm("inv"));
  EXPECT_FALSE(GetVm("empty"));
  EXPECT_FALSE(GetVm("stray-file"));
  // The list must agree with the single reads above: of all these entries only "a" is left.
  auto list = GetListVms();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, "a");
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_EQ(boost::json::serialize(IdsAndNamesJson(GetListVms())), R"([{"a":"alpha"}])");
  EXPECT_TRUE(GetVersion("b", "", -1).error.has_value());
  EXPECT_TRUE(GetVersion("c", "", 0).ok());  // reads version directories directly
}

TEST_F(TemplatesTest, SizesFromSizeFilesCacheAndLogFailures) {
  store.Image("x", 100);
  store.Version("a", "0", "alpha", {"x"});
  // The size file says 123 although the listed image has 100 bytes, which shows that the file is
  // preferred to measuring.
  store.Write("vm_dir/a/size", "123");
  EXPECT_EQ(GetListVms()[0].Size, 123);
  // The changed answer also shows that a size taken from the size file is not kept in the cache.
  store.Write("vm_dir/a/size", "123\n");
  EXPECT_EQ(GetListVms()[0].Size, 0);  // unparsable: 0 and a log line
  std::filesystem::remove(store.Path("vm_dir/a/size"));
  EXPECT_EQ(GetListVms()[0].Size, 100);  // computed and cached
  // The image grows without any change being recorded, so nothing tells the cache that its 100 is
  // out of date. Only the explicit clearing below brings out the 500.
  store.Image("x", 500);
  EXPECT_EQ(GetListVms()[0].Size, 100);  // answered from the cache
  size_cacher::SizeCacher::GetInstance().ClearCache("a");
  EXPECT_EQ(GetListVms()[0].Size, 500);
}

TEST_F(TemplatesTest, GetVersionChoosesByTagThenNumberNeverATemporaryDirectory) {
  store.Version("abc", "0", "n");
  store.Version("abc", "1", "n", {}, {}, "t");
  store.Version("abc", "2", "n", {}, {}, "t");
  store.Version("abc", "3.upload", "n", {}, {}, "only-upload");
  // Versions 1 and 2 share the tag "t", and the later one wins. A number in range beats the tag,
  // so "t" with 0 gives 0. Number 7 is out of range and number 3 would be the upload's place, so
  // both fall back to the latest, 2. A tag that no complete version carries fails even when a
  // number is given. An empty `chosen` stands for the error.
  struct Case {
    std::string tag;
    std::int64_t version;
    std::optional<std::int64_t> chosen;
  } cases[] = {
      {"", -1, 2},
      {"t", -1, 2},
      {"t", 0, 0},
      {"", 7, 2},
      {"", 1, 1},
      {"", 3, 2},
      {"u", -1, std::nullopt},
      {"only-upload", -1, std::nullopt},
      {"only-upload", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + "/" + std::to_string(c.version));
    auto got = GetVersion("abc", c.tag, c.version);
    if (!c.chosen) {
      ASSERT_TRUE(IsKind(got.error, ErrorKind::kNoVmVersions));
      EXPECT_EQ(got.error->Text(), "there are no versions for vm abc");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value.Number, *c.chosen);
    }
  }
  // The last id would lead back to an existing template if it were joined into a path, so it must
  // be refused by its form and not for want of a directory.
  for (const std::string bad : {"", "..", "a/b", "../vm_dir/abc"}) {
    EXPECT_TRUE(IsKind(GetVersion(bad, "", -1).error, ErrorKind::kNoVmVersions)) << bad;
  }
}

// Versions of an older store have no tag file. Reading them (a template, a
// pull by tag or by number, the list) creates nothing: the store may be
// shared or mounted read-only.
TEST_F(TemplatesTest, ReadsLeaveVersionsWithoutTagFilesAsTheyAre) {
  store.Version("abc", "0", "n");
  store.Version("abc", "1", "n", {}, {}, "t");
  store.Version("abc", "2", "n");
  // Only version 1 keeps its tag file, so the reads below meet both kinds.
  for (const char* untagged : {"vm_dir/abc/0/tag", "vm_dir/abc/2/tag"}) {
    std::filesystem::remove(store.Path(untagged));
  }
  // Directory iteration has no fixed order, so the paths are sorted to make two snapshots
  // comparable. Names are compared, not contents.
  auto tree = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.root())) {
      paths.push_back(entry.path().lexically_relative(store.root()).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // Taken after the tag files are removed and before the first read, so a tag file made again by a
  // read would show up as an extra path.
  const auto before = tree();
  // The lambdas return void because the ASSERT macros need that.
  const struct {
    const char* what;
    std::function<void()> read;
  } reads[] = {
      {"template", [] { ASSERT_TRUE(GetVm("abc")); }},
      {"pull by tag", [] { EXPECT_EQ(GetVersion("abc", "t", -1).value.Number, 1); }},
      {"pull of an unknown tag", [] { EXPECT_FALSE(GetVersion("abc", "u", -1).ok()); }},
      {"pull by number", [] { EXPECT_EQ(GetVersion("abc", "", 0).value.Tag, ""); }},
      {"latest", [] { EXPECT_EQ(GetVersion("abc", "", -1).value.Number, 2); }},
      {"list", [] { EXPECT_EQ(GetListVms().at(0).LatestTag, ""); }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    r.read();
    // Compared after each read, so that the trace names the one that left something behind.
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(TemplatesTest, ChooseVersionOrLatestPrefersFirstTag) {
  store.Version("abc", "0", "n");
  store.Version("abc", "1", "n", {}, {}, "t");
  store.Version("abc", "2", "n", {}, {}, "t");
  auto vm = GetVm("abc");
  ASSERT_TRUE(vm);
  // Here the tag beats the number and the first match wins, both the reverse of GetVersion: "t"
  // with 0 gives version 1. An empty tag counts as none, and the unknown number 9 falls back to
  // the latest.
  EXPECT_EQ(vm->chooseVersionOrLatest(std::string("t"), 0)->Number, 1);
  EXPECT_EQ(vm->chooseVersionOrLatest(std::nullopt, 0)->Number, 0);
  EXPECT_EQ(vm->chooseVersionOrLatest(std::string(""), 9)->Number, 2);
  EXPECT_TRUE(vm->hasTag("t"));
  EXPECT_FALSE(vm->hasTag(""));
  EXPECT_FALSE(vm->isTagExists(""));
  EXPECT_TRUE(vm->hasVersionNum(2));
  EXPECT_FALSE(vm->hasVersionNum(3));
}

TEST_F(TemplatesTest, UploadInProgressByHeartbeatOrDirectoryTime) {
  store.Version("up", "0", "n");
  // Fetched before the upload directory exists. The later calls on this same object still see the
  // upload, so the check looks at the store and not at the versions held in `vm`.
  auto vm = GetVm("up");
  ASSERT_TRUE(vm);
  EXPECT_FALSE(vm->HasVersionUploadInProgress(kUploadHeartBeat));
  store.Version("up", "1.upload", "");
  store.Write("vm_dir/up/1.upload/.progress", "");
  // An age of 9 seconds is alive and 11 is not, so the limit of twice the heartbeat lies between
  // them.
  struct Case {
    const char* path;
    int age;
    bool alive;
  } cases[] = {
      {"vm_dir/up/1.upload/.progress", 9, true},
      {"vm_dir/up/1.upload/.progress", 11, false},
  };
  for (const auto& c : cases) {
    store.Age(c.path, std::chrono::seconds(c.age));
    EXPECT_EQ(vm->HasVersionUploadInProgress(kUploadHeartBeat), c.alive) << c.age;
  }
  // Without a progress file the directory's own time decides.
  std::filesystem::remove(store.Path("vm_dir/up/1.upload/.progress"));
  // The age must be set after the progress file is removed, because removing an entry updates the
  // directory's own modification time.
  store.Age("vm_dir/up/1.upload", std::chrono::seconds(3));
  EXPECT_TRUE(vm->HasVersionUploadInProgress(kUploadHeartBeat));
  store.Age("vm_dir/up/1.upload", std::chrono::seconds(30));
  EXPECT_FALSE(vm->HasVersionUploadInProgress(kUploadHeartBeat));
}

TEST_F(TemplatesTest, DownloadPaths) {
  store.Version("abc", "1", "n");
  store.Image("img", 1);
  store.State("st", 1);
  // An empty `path` means that the not-found error is expected. A missing file, a name that climbs
  // out of its directory and an unknown type all end in it, while an empty VM file name gives the
  // version directory itself.
  struct Case {
    std::string type, name;
    std::string path;
  } cases[] = {
      {"vm_file", "abc.yaml", "vm_dir/abc/1/abc.yaml"},
      {"vm_file", "", "vm_dir/abc/1/"},
      {"image_file", "img", "images_dir/img"},
      {"state_file", "st", "state_file_dir/st"},
      {"image_file", "nothere", ""},
      {"image_file", "../vm_dir", ""},
      {"state_file", "..", ""},
      {"other", "img", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.name);
    auto got = GetDownloadPath(c.type, c.name, "abc", 1);
    if (c.path.empty()) {
      ASSERT_TRUE(IsKind(got.error, ErrorKind::kFileNotFound));
      EXPECT_EQ(got.error->Text(), "no such file");
    } else {
      EXPECT_EQ(got.value, c.path);
    }
  }
  // The template id is checked like the file name: ".." is refused although the file name is a
  // valid one.
  EXPECT_TRUE(GetDownloadPath("vm_file", "abc.yaml", "..", 1).error.has_value());
}

TEST(RecordsJsonTest, EmptyListsAreNullAndKeysInDeclaredOrder) {
  // Empty lists are written as null, whereas the empty map of state files further down is written
  // as {}.
  VmVersion version;
  version.Number = 3;
  EXPECT_EQ(boost::json::serialize(ToJson(version)),
            R"({"number":3,"tag":"","config_file":"","nvram":"","images":null,)"
            R"("state_files":null,"description":"","state_file":"","size":0})");
  VersionCreationResponse response;
  // Given as b, a and written as a, b: the keys come out sorted, not in the order of insertion.
  response.Images = {{"b", false}, {"a", true}};
  EXPECT_EQ(boost::json::serialize(ToJson(response)),
            R"({"images":{"a":true,"b":false},"state_files":{}})");
  VMListItem item;
  item.Id = "i";
  item.Name = "n";
  item.Size = 5;
  item.Versions = 2;  // not part of the row's JSON
  EXPECT_EQ(boost::json::serialize(ToJson(std::vector<VMListItem>{item})),
            R"([{"id":"i","name":"n","size":5}])");
}

TEST(ErrorsTest, TextsByKind) {
  EXPECT_EQ(VmNotFoundError("X").Text(), "vm X not found");
  EXPECT_EQ(VersionUploadError("abc").Text(), "version upload failed for vm abc");
  EXPECT_EQ(VersionAlreadyExistError("abc", "t").Text(),
            "version with tag t already exist for vm abc");
  EXPECT_EQ(VersionUploadInProgressError("abc").Text(), "version upload in progress for vm abc");
  // The tag and the number are both optional, and each has its own wording when the other is
  // absent.
  EXPECT_EQ(VMVersionDoesNotExist("abc", "t", std::nullopt).Text(),
            "Did not find any versions with tag t ,for VM abc");
  EXPECT_EQ(VMVersionDoesNotExist("abc", std::nullopt, 4).Text(),
            "Did not find any versions with version number 4 for VM abc");
}

}  // namespace
}  // namespace registry_logic
