/*
 * Checks digest records against a temporary store on disk: which download paths lead to a record,
 * and when removing a stored file takes its record along. Each test sets up its own store, writes
 * records through the public functions or by hand, and then reads them back. The second test plays
 * the receipt itself by holding the lock.
 */
#include "registry/storage_driver/digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using platform::digest::Sha256Of;
using testing::TempStore;

TEST(DigestsTest, DownloadPathsFindTheirRecords) {
  TempStore store;
  store.Version("abc", "1", "abc");
  store.Version("abc", "2.upload", "abc");
  // The writers return an optional error, so false here means success.
  ASSERT_FALSE(WriteSharedDigest("images_dir", "a.img", Sha256Of("a")));
  ASSERT_FALSE(WriteSharedDigest("state_file_dir", "s.vmss", Sha256Of("s")));
  ASSERT_FALSE(WriteVersionFileDigest("abc", "1", "abc.yaml", Sha256Of("y")));
  store.Write("vm_dir/abc/2.upload/.digest.abc.yaml", Sha256Of("u").Hex() + "\n");
  // Written by hand, since the writer takes only a digest and could not produce this text.
  store.Write(std::string(kDigestsDir) + "/images_dir/bad.img", "not a digest\n");
  struct Case {
    std::string path;
    std::optional<Sha256Digest> digest;
    bool error;
  };
  const Case cases[] = {
      {"images_dir/a.img", Sha256Of("a"), false},
      {"state_file_dir/s.vmss", Sha256Of("s"), false},
      {"vm_dir/abc/1/abc.yaml", Sha256Of("y"), false},
      {"images_dir/none.img", std::nullopt, false},
      {"images_dir/bad.img", std::nullopt, true},
      {"vm_dir/abc/2.upload/abc.yaml", std::nullopt, false},  // not a complete version
      {"vm_dir/abc/1/", std::nullopt, false},
      {"vm_dir/abc/1/x/abc.yaml", std::nullopt, false},
      {"images_dir/../images_dir/a.img", std::nullopt, false},
      {"other/a.img", std::nullopt, false},
      {"images_dir/", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A damaged record must give an error and no value, a missing one neither.
    auto found = ReadDownloadDigest(c.path);
    EXPECT_EQ(found.value, c.digest) << c.path;
    EXPECT_EQ(found.error.has_value(), c.error) << c.path;
  }
  // No listing of the store shows a record or its directories.
  EXPECT_EQ(listDir("", false), (std::vector<std::string>{"vm_dir"}));
  EXPECT_EQ(ListVersionVmFiles("abc", "1"),
            (std::vector<std::string>{"abc.yaml", "images", "state_files", "tag"}));
}

// Removing a shared file takes its record along, except while a receipt of
// that name holds "<name>.upload" locked: that receipt writes its own record
// before its rename.
TEST(DigestsTest, RemovalTakesTheRecordUnlessTheNameIsBeingReceived) {
  TempStore store;
  for (const char* name : {"a.img", "b.img"}) {
    store.Image(name, 3);
    ASSERT_FALSE(WriteSharedDigest("images_dir", name, Sha256Of("iii")));
  }
  ASSERT_FALSE(DeleteImageFile("a.img"));
  EXPECT_FALSE(ReadSharedDigest("images_dir", "a.img").value);
  int receipt = ::open(store.Path("images_dir/b.img.upload").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(receipt, 0);
  // flock belongs to the open file, not to the process, so the driver's own open of this name
  // finds it locked even in the same process.
  ASSERT_EQ(::flock(receipt, LOCK_EX), 0);
  ASSERT_FALSE(DeleteImageFile("b.img"));
  // The lock is still held here, so the record must have survived.
  EXPECT_EQ(ReadSharedDigest("images_dir", "b.img").value, Sha256Of("iii"));
  ::close(receipt);
}

}  // namespace
}  // namespace storage_driver
