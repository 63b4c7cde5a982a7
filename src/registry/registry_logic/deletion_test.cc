/*
 * Exercises the deletion of whole templates and the revert of versions against a temporary store
 * on disk. The fixture fills a new store before each test; a test then calls DeleteVmAndFiles or
 * DeleteVersion and checks the returned error together with what is left in vm_dir and images_dir.
 * Two rules run through the cases: an image stays while a remaining version list names it, and a
 * refused call leaves versions and images in place. The size cacher is one instance for the whole
 * process, so its entries can outlive a test's store.
 */
#include "registry/registry_logic/deletion.h"

#include <gtest/gtest.h>

#include "registry/registry_logic/templates.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

using storage_driver::testing::TempStore;

// Template A: version 0 lists x and y, version 1 lists x and z; B's version 0
// lists y.
class DeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests reuse these ids, so a size cached by an earlier test would otherwise answer for the
    // new store.
    for (const char* id : {"A", "B", "C"})
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
    for (const char* image : {"x", "y", "z"}) store.Image(image, 10);
    store.Version("A", "0", "alpha", {"x", "y"});
    store.Version("A", "1", "alpha", {"x", "z"});
    store.Version("B", "0", "beta", {"y"});
  }
  bool Image(const std::string& name) { return store.Exists("images_dir/" + name); }
  TempStore store;
};

TEST_F(DeletionTest, DeleteTemplateRemovesOnlyItsUnsharedFiles) {
  // Primes the cache, so the last check can tell an entry that was dropped from one that was never
  // there.
  size_cacher::SizeCacher::GetInstance().SetVmSize("A", 30);
  // Success is an empty optional, hence the FALSE.
  ASSERT_FALSE(DeleteVmAndFiles("A"));
  EXPECT_FALSE(Image("x"));
  EXPECT_TRUE(Image("y"));
  EXPECT_FALSE(Image("z"));
  EXPECT_FALSE(store.Exists("vm_dir/A"));
  EXPECT_FALSE(size_cacher::SizeCacher::GetInstance().GetVmSize("A").second);
}

TEST_F(DeletionTest, DeleteUnknownOrInvisibleTemplateRemovesNothing) {
  store.Version("C", "0", "");  // no name: invisible, but still protects x
  store.Write("vm_dir/C/0/images", "x\n");
  // Joined into a path, the last three would lead out of vm_dir or name vm_dir itself; they must
  // be answered like an unknown id.
  for (const std::string id : {"nope", "C", "..", "../images_dir", ""}) {
    auto err = DeleteVmAndFiles(id);
    ASSERT_TRUE(IsKind(err, ErrorKind::kVmNotFound)) << id;
    EXPECT_EQ(err->Text(), "vm " + id + " not found");
    EXPECT_TRUE(IsKind(DeleteVersion(id, "", -1), ErrorKind::kVmNotFound)) << id;
  }
  EXPECT_TRUE(store.Exists("vm_dir/C/0"));
  ASSERT_FALSE(DeleteVmAndFiles("A"));
  EXPECT_TRUE(Image("x"));  // listed by the invisible template C
}

TEST_F(DeletionTest, RevertLatestRemovesOnlyItsUnreferencedFiles) {
  ASSERT_FALSE(DeleteVersion("A", "", -1));
  EXPECT_TRUE(store.Exists("vm_dir/A/0"));
  EXPECT_FALSE(store.Exists("vm_dir/A/1"));
  EXPECT_TRUE(Image("x"));
  EXPECT_FALSE(Image("z"));
  // Version 0 still lists x and y, 10 each.
  EXPECT_EQ(store.Read("vm_dir/A/size"), "20");
}

TEST_F(DeletionTest, RevertToZeroRemovesEveryVersion) {
  ASSERT_FALSE(DeleteVersion("A", "", 0));
  EXPECT_FALSE(Image("x"));
  EXPECT_TRUE(Image("y"));
  EXPECT_FALSE(Image("z"));
  EXPECT_TRUE(store.Exists("vm_dir/A"));
  EXPECT_EQ(store.Read("vm_dir/A/size"), "0");
  // The directory outlives its versions, but a template without any is not visible, which leaves B
  // alone in the list.
  EXPECT_FALSE(GetVm("A"));
  ASSERT_EQ(GetListVms().size(), 1u);
}

// Sizes computed before a revert are not answered after it: a version
// number that comes back names different files.
TEST_F(DeletionTest, RevertDropsCachedSizes) {
  auto before = GetVm("A");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Versions[1].Size, 20);
  // x is in both versions but counts once: x, y and z give 30, not 20 + 20.
  EXPECT_EQ(before->Size, 30);
  ASSERT_FALSE(DeleteVersion("A", "", -1));
  store.Image("w", 50);
  store.Version("A", "1", "alpha", {"w"});
  auto after = GetVm("A");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Versions[1].Size, 50);
  EXPECT_EQ(after->Size, 20);  // the size file the revert wrote
}

// Of versions 0 to 3, version 1 carries the tag t. A tag wins over the number, so t with 3 still
// removes 1 and everything after it. Without a tag, 2 removes 2 and 3, and -1 removes just the
// latest, 3.
TEST_F(DeletionTest, RevertChoiceByTagAndNumber) {
  struct Case {
    std::string tag;
    std::int64_t number;
    std::vector<std::string> left;
  } cases[] = {{"t", -1, {"0"}}, {"t", 3, {"0"}}, {"", 2, {"0", "1"}}, {"", -1, {"0", "1", "2"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + std::to_string(c.number));
    std::filesystem::remove_all(store.Path("vm_dir/D"));
    for (int n = 0; n < 4; ++n)
      store.Version("D", std::to_string(n), "d", {}, {}, n == 1 ? "t" : "");
    ASSERT_FALSE(DeleteVersion("D", c.tag, c.number));
    EXPECT_EQ(storage_driver::ListVmVersions("D"), c.left);
  }
}

TEST_F(DeletionTest, RevertOfUnknownTagOrNumberRemovesNothing) {
  auto by_number = DeleteVersion("A", "", 5);
  ASSERT_TRUE(IsKind(by_number, ErrorKind::kVMVersionDoesNotExist));
  EXPECT_EQ(by_number->Text(), "Did not find any versions with version number 5 for VM A");
  auto by_tag = DeleteVersion("A", "t", -1);
  EXPECT_EQ(by_tag->Text(), "Did not find any versions with tag t ,for VM A");
  EXPECT_TRUE(store.Exists("vm_dir/A/1"));
  EXPECT_TRUE(Image("z"));
}

TEST_F(DeletionTest, MissingListedFileIsLoggedAndDeletionSucceeds) {
  // Version 1 still lists z, so the deletion meets a name with no file behind it and must go on to
  // remove x.
  std::filesystem::remove(store.Path("images_dir/z"));
  EXPECT_FALSE(DeleteVmAndFiles("A"));
  EXPECT_FALSE(Image("x"));
}

// Files named only by an upload in progress (of any template) are kept.
TEST_F(DeletionTest, TemporaryVersionListsCountAsReferences) {
  store.Version("B", "1.upload", "", {"z"});
  store.Version("A", "2.upload", "", {"x"});
  store.Age("vm_dir/A/2.upload", std::chrono::seconds(60));  // abandoned, so revert may run
  ASSERT_FALSE(DeleteVersion("A", "", 0));
  EXPECT_TRUE(Image("x"));
  EXPECT_TRUE(Image("z"));
  auto refs = getReferencedFiles("A", 0);
  ASSERT_TRUE(refs.ok());
  // The revert has removed A's complete versions, so x comes from A's abandoned upload, y from B's
  // version 0 and z from B's upload.
  EXPECT_EQ(refs.value.first, (std::set<std::string>{"x", "y", "z"}));
}

// A revert never runs beside a live upload of the same template, even one
// that started after the endpoint's own check.
TEST_F(DeletionTest, RevertRefusedWhileAnUploadOfTheTemplateIsAlive) {
  store.Version("A", "2.upload", "", {"x"});
  store.Write("vm_dir/A/2.upload/.progress", "");
  auto refused = DeleteVersion("A", "", 0);
  ASSERT_TRUE(IsKind(refused, ErrorKind::kVersionUploadInProgress));
  // The refusal has to come before the first removal, so both versions are still there.
  EXPECT_TRUE(store.Exists("vm_dir/A/0"));
  EXPECT_TRUE(store.Exists("vm_dir/A/1"));
}

}  // namespace
}  // namespace registry_logic
