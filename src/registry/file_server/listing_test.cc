/*
 * Checks the time text across zones and the JSON listing of a real temporary directory. Both tests
 * go through ZoneScope, because the expected strings depend on the process-wide TZ variable, which
 * it puts back on leaving the scope.
 */
#include "registry/file_server/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace file_server {
namespace {

namespace fs = std::filesystem;

// Sets TZ for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied, since the setenv below may invalidate the pointer getenv returned.
    if (old) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    // An unset TZ is removed again rather than left empty, as the two are different settings.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatRfc3339LocalTest, Cases) {
  struct Case {
    const char* zone;
    timespec time;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour ahead and prints
  // +01:00, while EST5 prints -05:00.
  const Case cases[] = {
      {"UTC", {1797336245, 0}, "2026-12-15T12:04:05Z"},
      {"UTC", {1797336245, 120000000}, "2026-12-15T12:04:05.12Z"},
      {"UTC", {1797336245, 1}, "2026-12-15T12:04:05.000000001Z"},
      {"CET-1", {1797336245, 500000000}, "2026-12-15T13:04:05.5+01:00"},
      {"IST-5:30", {1797336245, 0}, "2026-12-15T17:34:05+05:30"},
      {"EST5", {1797336245, 0}, "2026-12-15T07:04:05-05:00"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(FormatRfc3339Local(c.time), c.want) << c.zone;
  }
}

TEST(MakeFileListMapTest, NewestFirstDirectoriesWithoutSizeLinksAsThemselves) {
  ZoneScope zone("UTC");
  char pattern[] = "/tmp/kivo-listing-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  std::ofstream(dir / "old.bin") << "0123456789";
  fs::create_directory(dir / "sub");
  fs::create_symlink("/etc/hostname", dir / "link");
  auto set_time = [&](const char* name, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Stamps the link itself; following it would touch /etc/hostname instead.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Times differ from both creation and name order, so only sorting by time gives sub, link,
  // old.bin.
  set_time("old.bin", 1000);
  set_time("sub", 3000);
  set_time("link", 2000);

  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Listing listing = MakeFileListMap(fd, dir.string());
  ::close(fd);
  ASSERT_FALSE(listing.error);
  // The link's size 13 is the length of its target path; 3000 seconds is 00:50:00.
  EXPECT_EQ(boost::json::serialize(listing.entries),
            R"([{"dir":true,"name":"sub","time":"1970-01-01T00:50:00Z"},)"
            R"({"dir":false,"name":"link","size":13,"time":"1970-01-01T00:33:20Z"},)"
            R"({"dir":false,"name":"old.bin","size":10,"time":"1970-01-01T00:16:40Z"}])");

  fs::create_directory(dir / "empty");
  fd = ::open((dir / "empty").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  listing = MakeFileListMap(fd, "empty");
  ::close(fd);
  EXPECT_TRUE(listing.entries.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace file_server
