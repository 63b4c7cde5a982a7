/*
 * Exercises the store's functions against real files in a TempStore, which each test that touches
 * the disk creates first. Tests lay out files through that object, call the store, then check both
 * the returned values and what is left on disk. Paths given to the TempStore are relative to its
 * root, and names such as vm_dir and images_dir are the store's directories below it. Many calls
 * return an optional error, so EXPECT_FALSE on such a call means that it succeeded.
 */
#include "registry/storage_driver/storage_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using testing::TempStore;

// Numeric order puts 10 after 9, where text order would put it first. The name 007 is skipped
// although it is all digits, and an .upload directory comes after every complete version.
TEST(ListingTest, VersionsSortNumericallyThenTemporaryAndSkipStrays) {
  TempStore store;
  for (const char* dir : {"10", "2", "9", "3.upload", "007", "x", "4.upload.bak", ".hidden"}) {
    store.MakeDir(std::string("vm_dir/abc/") + dir);
  }
  store.Write("vm_dir/abc/size", "1");
  store.Write("vm_dir/abc/tmpsize_x", "1");
  store.Write("vm_dir/abc/5", "a stray file named like a version");
  EXPECT_EQ(ListVmVersions("abc"), (std::vector<std::string>{"2", "9", "10", "3.upload"}));
}

TEST(ListingTest, ListDirHidesBookkeepingNamesAndMissingDirectoryIsEmpty) {
  TempStore store;
  store.Write("d/b", "");
  store.Write("d/a", "");
  store.Write("d/.progress", "");
  store.Write("d/size", "");
  store.Write("d/tmpsize_abcdefg", "");
  store.MakeDir("d/sub");
  EXPECT_EQ(listDir("d", false), (std::vector<std::string>{"a", "b", "sub"}));
  // With the second argument true only directories remain, so a and b drop out.
  EXPECT_EQ(listDir("d", true), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(listDir("nothere", false).empty());
  EXPECT_TRUE(ListVmsDir().empty());
}

TEST(ListingTest, DefaultLayoutOfTemplateWithUploadInProgress) {
  TempStore store;
  store.Version("abc", "0", "abc");
  store.Version("abc", "1", "abc");
  store.Version("abc", "2.upload", "");
  store.Write("vm_dir/abc/2.upload/.progress", "");
  EXPECT_EQ(ListVmsDir(), std::vector<std::string>{"abc"});
  EXPECT_EQ(ListVmVersions("abc"), (std::vector<std::string>{"0", "1", "2.upload"}));
  // The .progress file is on disk but must not appear among the version's files.
  EXPECT_EQ(ListVersionVmFiles("abc", "2.upload"),
            (std::vector<std::string>{"images", "state_files", "tag"}));
}

// Names that are not exactly one path component never reach the file system.
TEST(PathSafetyTest, NonComponentNamesAreAbsentEverywhere) {
  TempStore store;
  store.Version("abc", "0", "abc", {"a.img"});
  store.Image("a.img", 3);
  // The two secret files lie where an unchecked "../secret" would lead: from vm_dir to the first,
  // from vm_dir/abc to the second.
  store.Write("secret", "s");
  store.Write("vm_dir/secret", "s");
  // The last name is built with an explicit length to keep its zero byte; a system call taking a C
  // string would see only "a".
  const std::vector<std::string> bad_names = {
      "", ".", "..", "../secret", "a/b", "/abs", std::string("a\0b", 3)};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(bad);
    {
      EXPECT_FALSE(CheckIfVmDirExist(bad));
      EXPECT_FALSE(IsImageFileExists(bad));
      EXPECT_FALSE(IsStateFileExists(bad));
      EXPECT_EQ(GetImageFilePath(bad), "");
      EXPECT_EQ(GetStateFilePath(bad), "");
      EXPECT_TRUE(ListVmVersions(bad).empty());
      EXPECT_TRUE(ListVersionVmFiles(bad, "0").empty());
      EXPECT_FALSE(OpenVmFile(bad, "0", "x").ok());
      EXPECT_FALSE(OpenVmFile("abc", "0", bad).ok());
      EXPECT_FALSE(OpenVmFileForReading(bad, "", "secret").ok());
      EXPECT_FALSE(OpenImageFile(bad).ok());
      EXPECT_FALSE(OpenStateFile(bad).ok());
      EXPECT_TRUE(DeleteImageFile(bad).has_value());
      EXPECT_TRUE(DeleteVmDir(bad).has_value());
      EXPECT_TRUE(CreateVmDir(bad).has_value());
      EXPECT_TRUE(TouchProgressFile(bad, "0.upload").has_value());
      EXPECT_FALSE(GetProgressFileTime("abc", bad).ok());
      // The empty name is left out here because GetVmFilePath takes an empty file name as a
      // request for the version directory itself.
      if (!bad.empty()) EXPECT_EQ(GetVmFilePath("abc", bad, 0), "");
      EXPECT_EQ(GetVmFilePath(bad, "abc.yaml", 0), "");
    }
  }
  // The loop also called the deleting functions with each bad name, so these files must have
  // survived them.
  EXPECT_TRUE(store.Exists("secret"));
  EXPECT_TRUE(store.Exists("vm_dir/secret"));
  EXPECT_TRUE(store.Exists("vm_dir/abc/0/abc.yaml"));
}

TEST(OpenFileTest, AcceptsOnlyStoreDirectoryPrefixes) {
  TempStore store;
  store.Image("a.img", 4);
  store.Write("files/x", "file service");
  store.Write("groups/images_dir/g.json", "permission group");
  store.Write("etc/x", "x");
  store.Version("abc", "0", "abc");
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {
      {"images_dir/a.img", true},
      {"vm_dir/abc/0/abc.yaml", true},
      {"images_dir/../etc/x", false},
      {"other/x", false},
      {"files/x", false},
      {"groups/images_dir/g.json", false},  // contains a directory name, not as prefix
      {"images_dirx/a.img", false},
      {"/images_dir/a.img", false},
      {"images_dir", false},
      {"images_dir/nothere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = OpenFile(c.path);
    EXPECT_EQ(file.ok(), c.opens);
    // The missing image passes the prefix check and fails only at the open, so its error differs
    // from the fixed text given for refused paths.
    if (!file.ok() && c.path != "images_dir/nothere") EXPECT_EQ(file.error->text, "no such file");
  }
  auto file = OpenFile("images_dir/a.img");
  EXPECT_EQ(file.value.ReadAll().value, "iiii");
  EXPECT_TRUE(OpenFile("images_dir/nothere").error->NotExist());
}

TEST(PathsTest, VmFilePathAndVersionDirectoryPath) {
  TempStore store;
  store.Version("abc", "1", "abc");
  EXPECT_EQ(GetVmFilePath("abc", "abc.yaml", 1), "vm_dir/abc/1/abc.yaml");
  EXPECT_EQ(GetVmFilePath("abc", "vm.yaml", 1), "");
  // An empty file name yields the directory with a trailing slash, but only if that version
  // exists: version 2 gives an empty path.
  EXPECT_EQ(GetVmFilePath("abc", "", 1), "vm_dir/abc/1/");
  EXPECT_EQ(GetVmFilePath("abc", "", 2), "");
}

// Each block destroys its file object before the file is opened again, so "onetwo" shows that the
// second open neither truncated the file nor wrote over its start.
TEST(FilesTest, OpenOrCreateKeepsContentAndAppends) {
  TempStore store;
  store.MakeDir("vm_dir/abc/0");
  {
    auto f = OpenVmFile("abc", "0", "notes");
    ASSERT_TRUE(f.ok());
    f.value.Write("one");
  }
  {
    auto f = OpenVmFile("abc", "0", "notes");
    ASSERT_TRUE(f.ok());
    f.value.Write("two");
  }
  EXPECT_EQ(store.Read("vm_dir/abc/0/notes"), "onetwo");
  auto missing = OpenVmFileIfExists("abc", "0", "size");
  EXPECT_EQ(missing.error->text, "file does not exist");

  // Small-file reads stop at their limit instead of filling memory.
  auto f = OpenVmFile("abc", "0", "notes");
  ASSERT_TRUE(f.ok());
  // The limit is inclusive: the six bytes of "onetwo" pass with a limit of 6 and fail with 5.
  EXPECT_EQ(f.value.ReadAll(6).value, "onetwo");
  auto g = OpenVmFile("abc", "0", "notes");
  ASSERT_TRUE(g.ok());
  auto too_big = g.value.ReadAll(5);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error->code, std::errc::file_too_large);
}

TEST(TagTest, MissingTagIsEmptyAndReadingCreatesNothing) {
  TempStore store;
  store.MakeDir("vm_dir/abc/0");
  auto tag = GetVersionTag("abc", "0");
  EXPECT_TRUE(tag.ok());
  EXPECT_EQ(tag.value, "");
  EXPECT_FALSE(store.Exists("vm_dir/abc/0/tag"));
  // A tag that cannot be read is an error, not an empty tag.
  store.MakeDir("vm_dir/abc/1/tag");
  EXPECT_FALSE(GetVersionTag("abc", "1").ok());
  EXPECT_FALSE(SetVersionTag("abc", "0", "t1"));
  EXPECT_EQ(GetVersionTag("abc", "0").value, "t1");
  // Each write replaces the whole tag: a shorter one leaves nothing of the
  // longer one before it, and no temporary stays behind.
  for (const std::string next : {"a-much-longer-tag", "t2", ""}) {
    EXPECT_FALSE(SetVersionTag("abc", "0", next));
    EXPECT_EQ(GetVersionTag("abc", "0").value, next);
  }
  // The directory is walked directly because the store's own listing leaves out bookkeeping names
  // and could hide a leftover temporary.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(store.Path("vm_dir/abc/0"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tag"});
}

TEST(DependencyListTest, LinesWithoutEndsAndBoundedLineLength) {
  TempStore store;
  store.MakeDir("vm_dir/abc/0");
  // Covers three line endings in one list: CR LF, whose CR must not become part of the name, a
  // plain LF, and a last line with no end at all.
  store.Write("vm_dir/abc/0/images", "a.img\r\nb.img\nlast");
  EXPECT_EQ(GetVmDepFileNames("abc", "0", kImagesList).value,
            (std::vector<std::string>{"a.img", "b.img", "last"}));
  // An overlong line fails the whole list: a part of it would hide names.
  store.Write("vm_dir/abc/0/images", "a\n" + std::string(70000, 'x') + "\nb\n");
  auto overlong = GetVmDepFileNames("abc", "0", kImagesList);
  EXPECT_FALSE(overlong.ok());
  // The short line "a" before the overlong one must not be returned either, since a caller could
  // take a partial list for the whole.
  EXPECT_TRUE(overlong.value.empty());
  auto missing = GetVmDepFileNames("abc", "0", kStateFilesList);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.value.empty());
}

TEST(ProgressFileTest, TouchKeepsContentAndMissingFileGivesFixedTime) {
  TempStore store;
  store.MakeDir("vm_dir/abc/0.upload");
  auto missing = GetProgressFileTime("abc", "0.upload");
  EXPECT_TRUE(missing.error->NotExist());
  // The fixed time comes back together with the error. It is 31539661 seconds and 1 nanosecond
  // after the epoch, and a coarser clock tick would lose that last nanosecond.
  EXPECT_EQ(missing.value, ProgressErrorTime());
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ProgressErrorTime().time_since_epoch())
          .count(),
      31539661000000001LL);
  store.Write("vm_dir/abc/0.upload/.progress", "keep");
  // Ageing the file by 100 seconds first gives the 5-second check its meaning: without a touch the
  // file would be far too old to pass.
  store.Age("vm_dir/abc/0.upload/.progress", std::chrono::seconds(100));
  ASSERT_FALSE(TouchProgressFile("abc", "0.upload"));
  auto touched = GetProgressFileTime("abc", "0.upload");
  EXPECT_LT(std::chrono::system_clock::now() - touched.value, std::chrono::seconds(5));
  EXPECT_EQ(store.Read("vm_dir/abc/0.upload/.progress"), "keep");
  EXPECT_FALSE(DeleteProgressFile("abc", "0.upload"));
  EXPECT_FALSE(store.Exists("vm_dir/abc/0.upload/.progress"));
}

TEST(DeleteFileTest, MovesThroughStagingAndReportsMissing) {
  TempStore store;
  store.Image("a.img", 10);
  EXPECT_FALSE(DeleteImageFile("a.img"));
  EXPECT_FALSE(store.Exists("images_dir/a.img"));
  // The staging directory stays after the deletion, while the entry that passed through it is
  // gone.
  EXPECT_TRUE(store.Exists(".registry_temp"));
  EXPECT_FALSE(store.Exists(".registry_temp/images_dir.a.img"));
  auto err = DeleteStateFile("nothere");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->NotExist());
}

TEST(DirectoriesTest, CreateRenameDelete) {
  TempStore store;
  EXPECT_FALSE(CreateVmDir("abc"));
  EXPECT_TRUE(CheckIfVmDirExist("abc"));
  EXPECT_FALSE(CreateVersionDirExclusive("abc", "0.upload"));
  // The second create must fail with file_exists, which lets a caller tell that somebody else
  // already holds the directory name.
  EXPECT_EQ(CreateVersionDirExclusive("abc", "0.upload")->code, std::errc::file_exists);
  EXPECT_FALSE(RenameVersionDirChecked("abc", "0.upload", "0"));
  // The first rename moved 0.upload away, so there is no source left for this one.
  EXPECT_TRUE(RenameVersionDirChecked("abc", "0.upload", "1").has_value());
  // A file inside makes the directory non-empty, so the deletion has to remove contents too.
  store.Write("vm_dir/abc/0/x", "x");
  EXPECT_FALSE(DeleteVmDirWithVersion("abc", "0"));
  EXPECT_FALSE(DeleteVmDir("abc"));
  EXPECT_FALSE(DeleteVmDir("abc"));  // missing is no error
  EXPECT_FALSE(CheckIfVmDirExist("abc"));
  struct stat st;
  ::umask(022);
  // The mask applies when the directory is made, so it has to be set before this call; full
  // permissions 0777 under mask 022 leave 0755.
  CreateVmDir("modes");
  ASSERT_EQ(::stat(store.Path("vm_dir/modes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

// A field counts only once a space follows it, so the final "/" is lost. Two spaces in a row
// produce no empty field, and a tab stays inside its field.
TEST(DiskInfoTest, SplitsOnSpacesOnlyAndDropsUnterminatedField) {
  EXPECT_EQ(getValuesFromStringNoSpaces("/dev/sda1  1000 400 600 40% /"),
            (std::vector<std::string>{"/dev/sda1", "1000", "400", "600", "40%"}));
  EXPECT_EQ(getValuesFromStringNoSpaces("a\tb c "), (std::vector<std::string>{"a\tb", "c"}));
  EXPECT_TRUE(getValuesFromStringNoSpaces("").empty());
}

TEST(DiskInfoTest, ParsesDfOutputOfExpectedShapeOnly) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> total, free;
  } cases[] = {
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 1000 400 600 40% /\n",
       1024000, 614400},
      {"header\n/dev/disk1 1000 400 600 40% 1 2 3 /\n", std::nullopt, std::nullopt},
      {"only a header", std::nullopt, std::nullopt},
      {"h\n/dev/sda1 x 400 600 40% /\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto info = ParseDfOutput(c.output);
    ASSERT_EQ(info.has_value(), c.total.has_value());
    if (info) {
      EXPECT_EQ(info->total, *c.total);
      EXPECT_EQ(info->free, *c.free);
    }
  }
}

TEST(DiskInfoTest, ReportsFiguresForTheStoreAndZeroWhenNothingKnown) {
  TempStore store;
  // The path holds a space and a semicolon, and its tail names a file that would appear in the
  // store's root if the text were ever split into commands.
  basePath.Store(store.root() + "/has space; touch " + store.root() + "/pwned");
  store.MakeDir("has space; touch " + store.root() + "/pwned");  // never run by a shell
  DiskInfo info = GetDiskInfo();
  EXPECT_GT(info.total, 0u);
  EXPECT_LE(info.free, info.total);
  EXPECT_FALSE(store.Exists("pwned"));
  // A base path that does not exist yields zeros instead of an error, so callers must read a total
  // of 0 as unknown.
  basePath.Store(store.root() + "/nothere");
  info = GetDiskInfo();
  EXPECT_EQ(info.total, 0u);
  EXPECT_EQ(info.free, 0u);
}

}  // namespace
}  // namespace storage_driver
