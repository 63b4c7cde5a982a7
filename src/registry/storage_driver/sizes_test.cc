/*
 * Tests size computation, size files and the random names on a temporary store. The tests lay out
 * images, states and version lists, then compare calculateVersionSize, calculateVmSize and GetSize
 * with totals worked out by hand. WriteSizeToFile is followed by a second GetSize, which shows the
 * change from a computed size to one read from the file.
 */
#include <gtest/gtest.h>

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace storage_driver {
namespace {

using testing::TempStore;

TEST(SizeTest, VersionCountsRepeatsTemplateCountsNamesOnce) {
  TempStore store;
  store.Image("a", 100);
  store.State("s", 10);
  store.Version("abc", "0", "abc", {"a", "a"}, {"s"});
  // The version counts image a twice, 2 * 100 + 10; the template counts it once, 100 + 10.
  EXPECT_EQ(calculateVersionSize("abc", "0").value, 210);
  EXPECT_EQ(calculateVmSize("abc").value, 110);
}

TEST(SizeTest, TemplateSizeIsUnionOfVersionsIncludingMissingFilesAsZero) {
  TempStore store;
  store.Image("a", 100);
  store.Image("b", 50);
  store.Version("abc", "0", "abc", {"a"});
  // The name gone has no file, and ../escape is not a single component though it would lead to the
  // 1000-byte file written below; both count 0.
  store.Version("abc", "1", "abc", {"a", "b", "gone", "../escape"});
  store.Write("escape", std::string(1000, 'x'));
  EXPECT_EQ(calculateVersionSize("abc", "0").value, 100);
  EXPECT_EQ(calculateVersionSize("abc", "1").value, 150);
  EXPECT_EQ(calculateVmSize("abc").value, 150);
  EXPECT_FALSE(store.Exists("images_dir/gone"));
}

TEST(SizeTest, MissingListMakesSizeUncomputable) {
  TempStore store;
  // A version directory without lists: neither size can be told, and 0 comes back with the error.
  store.MakeDir("vm_dir/abc/0");
  EXPECT_FALSE(calculateVersionSize("abc", "0").ok());
  EXPECT_FALSE(calculateVmSize("abc").ok());
  auto got = GetSize("abc", "0");
  EXPECT_TRUE(got.error.has_value());
  EXPECT_EQ(got.size, 0);
}

TEST(SizeTest, SizeFileContentMustBeDigitsAlone) {
  TempStore store;
  store.Version("abc", "0", "abc");
  struct Case {
    std::string content;
    std::optional<std::int64_t> size;
  } cases[] = {{"123", 123},
               {"-5", -5},
               {"123\n", std::nullopt},
               {" 123", std::nullopt},
               {"", std::nullopt},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    store.Write("vm_dir/abc/0/size", c.content);
    auto got = GetSize("abc", "0");
    // Unparsable content is reported, not replaced by a computed size, so calculated stays false
    // in all the cases.
    EXPECT_FALSE(got.calculated);
    EXPECT_EQ(got.error.has_value(), !c.size.has_value());
    EXPECT_EQ(got.size, c.size.value_or(0));
  }
}

TEST(SizeTest, WriteSizeToFileReplacesAtomicallyAndLeavesNoTemporary) {
  TempStore store;
  store.Image("a", 42);
  store.Version("abc", "0", "abc", {"a"});
  auto computed = GetSize("abc", "");
  EXPECT_TRUE(computed.calculated);
  EXPECT_EQ(computed.size, 42);
  ASSERT_FALSE(WriteSizeToFile("abc", ""));
  ASSERT_FALSE(WriteSizeToFile("abc", "0"));
  EXPECT_EQ(store.Read("vm_dir/abc/size"), "42");
  EXPECT_EQ(store.Read("vm_dir/abc/0/size"), "42");
  auto read = GetSize("abc", "");
  EXPECT_FALSE(read.calculated);
  EXPECT_EQ(read.size, 42);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store.Path("vm_dir"))) {
    // rfind from position 0 tests for the prefix: a result of 0 means the name begins with it.
    EXPECT_NE(entry.path().filename().string().rfind("tmpsize_", 0), 0u) << entry.path();
  }
  // A failed computation writes nothing.
  std::filesystem::remove(store.Path("vm_dir/abc/0/images"));
  EXPECT_TRUE(WriteSizeToFile("abc", "0").has_value());
  EXPECT_EQ(store.Read("vm_dir/abc/0/size"), "42");
}

TEST(SizeTest, RandomSuffixIsSevenUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = MakeRandomStringWithLength(5);
    // Five random bytes are 40 bits, which take seven 6-bit characters.
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 45u);
  // The bits 111110, 111111 and 1111 filled up with 00 pick places 62, 63 and 60, which covers
  // both characters that differ from plain base64.
  EXPECT_EQ(Base64UrlNoPad("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlNoPad("abc"), "YWJj");
}

}  // namespace
}  // namespace storage_driver
