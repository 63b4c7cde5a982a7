/*
 * Checks reply bodies byte for byte and directory reading against real files. The envelope tests
 * send replies into a Recorder and look at the status, body and headers it kept. The TempDir tests
 * each get a fresh directory, removed afterwards, and stamp modification times by hand so that the
 * expected order does not hang on the clock or the speed of the test.
 */
#include "registry/http_common/http_common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/utils/flag/flag.h"
#include "platform/http/testing/recorder.h"

namespace http_common {
namespace {

using platform::http::testing::Recorder;

// Covers a null body, an object and an empty array: a missing body appears as null, and an empty
// array stays []. Each reply ends in a newline.
TEST(Envelope, SuccessRepliesByteExact) {
  struct Case {
    boost::json::value body;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n"},
      {boost::json::object{{"status", "Running"}, {"version", "1.2.3-abc"}},
       "{\"status\":\"OK\",\"body\":{\"status\":\"Running\",\"version\":\"1.2.3-abc\"},"
       "\"message\":\"\"}\n"},
      {boost::json::array{}, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.Header().Set("Content-Type", "application/json");  // as JsonHeader leaves it
    OutputJsonSuccess(recorder, c.body);
    EXPECT_EQ(recorder.Status(), 200);
    EXPECT_EQ(recorder.body, c.expected);
    EXPECT_EQ(recorder.SentHeader().Get("Content-Type"), "application/json");
  }

  Recorder fail;
  WriteResponse(fail, {"FAIL", nullptr, "bad <json>"}, 400);
  EXPECT_EQ(fail.Status(), 400);
  EXPECT_EQ(fail.body,
            "{\"status\":\"FAIL\",\"body\":null,\"message\":\"bad \\u003cjson\\u003e\"}\n");
}

TEST(Envelope, ErrorRepliesArePlainTextJson) {
  struct Case {
    std::optional<std::string> error;
    int status;
    std::string expected;
  };
  // No error text gives an empty message, and quotes, newlines, angle brackets and ampersands are
  // escaped.
  const Case cases[] = {
      {std::nullopt, 404, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"\"}\n"},
      {"must specify vm id in push request", 400,
       "{\"status\":\"ERROR\",\"body\":null,\"message\":\"must specify vm id in push request\"}\n"},
      {"a <b> & \"c\"\n", 500,
       "{\"status\":\"ERROR\",\"body\":null,\"message\":\"a \\u003cb\\u003e \\u0026 "
       "\\\"c\\\"\\n\"}\n"},
      {"not enough disk space", 507,
       "{\"status\":\"ERROR\",\"body\":null,\"message\":\"not enough disk space\"}\n"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.Header().Set("Content-Type", "application/json");
    OutputJsonError(recorder, c.error, c.status);
    EXPECT_EQ(recorder.Status(), c.status);
    EXPECT_EQ(recorder.body, c.expected);
    // Comparing the whole list of values shows that the JSON type set above was replaced, not
    // joined by a second one.
    EXPECT_EQ(recorder.SentHeader().Values("Content-Type"),
              std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(recorder.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Envelope, UnwritableBodyBecomesAnErrorReply) {
  Recorder recorder;
  // The NaN comes after a writable 1.0, so the exact body below also shows that no part of the
  // success reply was sent first.
  OutputJsonSuccess(recorder, boost::json::array{1.0, std::nan("")});
  EXPECT_EQ(recorder.Status(), 500);
  EXPECT_EQ(recorder.body,
            "{\"status\":\"ERROR\",\"body\":null,\"message\":\"json: unsupported value: NaN\"}\n");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "http_common_XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the directory name is taken from pattern only
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Touch(const std::string& name, std::time_t mtime, std::string content = "") {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    // Set last, because creating and writing the file update its modification time.
    SetTime(name, mtime);
  }
  void SetTime(const std::string& name, std::time_t mtime) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Without the no-follow flag, stamping the dangling link would fail, as its target does not
    // exist.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string dir;
};

TEST_F(TempDir, ReadDirListsNewestFirstWithoutFollowingLinks) {
  Touch("old", 1000, "12345");
  Touch("new", 3000);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  SetTime("sub", 2000);
  ASSERT_EQ(::symlink("/nonexistent/target", (dir + "/link").c_str()), 0);
  SetTime("link", 2500);

  DirListing listing = ReadDir(dir);
  ASSERT_FALSE(listing.error);
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  // Order by time: 3000, 2500, 2000, 1000.
  EXPECT_EQ(names, (std::vector<std::string>{"new", "link", "sub", "old"}));
  EXPECT_TRUE(listing.entries[1].IsSymlink());
  EXPECT_FALSE(listing.entries[1].IsDir());
  EXPECT_EQ(listing.entries[1].size, static_cast<std::int64_t>(std::strlen("/nonexistent/target")));
  EXPECT_TRUE(listing.entries[2].IsDir());
  EXPECT_EQ(listing.entries[3].size, 5);
  EXPECT_EQ(listing.entries[3].mod_time.tv_sec, 1000);
}

TEST_F(TempDir, ReadDirFailuresReturnTheErrorAndNoList) {
  DirListing missing = ReadDir(dir + "/missing");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, "open " + dir + "/missing: No such file or directory");
  EXPECT_TRUE(missing.entries.empty());

  Touch("file", 1000);
  // A regular file is refused by O_DIRECTORY.
  EXPECT_TRUE(ReadDir(dir + "/file").error);
  // The one entry is the file made above; the dot entries are not counted.
  EXPECT_TRUE(ReadDir(dir).entries.size() == 1);
}

TEST_F(TempDir, FreeDiskSpaceFollowsTheBasePathOption) {
  // Static because the process-wide flag set is given its address and outlives this test.
  static flag::Setting<std::string> base_path;
  // Registers only when absent, so running the test again in one process does not add the option
  // twice.
  if (flag::CommandLine().Lookup("base-path") == nullptr) {
    flag::CommandLine().StringVar(&base_path, "base-path", "", "Base path");
  }
  // A path that does not exist makes statvfs fail, which reads as 0.
  ASSERT_FALSE(flag::CommandLine().Set("base-path", dir + "/does-not-exist"));
  EXPECT_EQ(GetFreeDiskSpaceInBytes(), 0u);

  ASSERT_FALSE(flag::CommandLine().Set("base-path", dir));
  struct statvfs stats {};
  ASSERT_EQ(::statvfs(dir.c_str(), &stats), 0);
  std::uint64_t expected = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
  std::uint64_t free = GetFreeDiskSpaceInBytes();
  EXPECT_GT(free, 0u);
  // Other processes write meanwhile: allow some drift.
  EXPECT_LT(free > expected ? free - expected : expected - free, 1ull << 30);
}

}  // namespace
}  // namespace http_common
