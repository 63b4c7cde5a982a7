/*
 * Checks how a config path is resolved against the program's path, how ReadEntries turns a file
 * and its imports into ordered entries, which failures it reports, and how a secret value is
 * shown. The ReadEntries tests write real files into a TempDir, so import paths and the origins in
 * messages are built from that directory.
 */
#include "platform/ini/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace platform::ini {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using platform::testing::TempDir;

TEST(ResolveConfigPath, Rules) {
  struct Case {
    const char* config;
    const char* program;
    const char* expected;
  };
  // Absolute paths, http and https URLs and paths starting with "./" come back unchanged. Other
  // relative paths are joined to the program's directory, so "conf/kivo.ini" with "bin/kivo" gives
  // "bin/conf/kivo.ini"; a program name without a slash adds nothing.
  const Case cases[] = {
      {"/etc/kivo.ini", "/opt/bin/kivo", "/etc/kivo.ini"},
      {"https://h/k.ini", "/opt/bin/kivo", "https://h/k.ini"},
      {"http://h/k.ini", "/opt/bin/kivo", "http://h/k.ini"},
      {"./kivo.ini", "/opt/bin/kivo", "./kivo.ini"},
      {"kivo.ini", "/opt/bin/kivo", "/opt/bin/kivo.ini"},
      {"conf/kivo.ini", "bin/kivo", "bin/conf/kivo.ini"},
      {"kivo.ini", "kivo", "kivo.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveConfigPath(c.config, c.program), c.expected);
}

TEST(ReadEntries, SyntaxCommentsAndImports) {
  TempDir dir;
  dir.Write("conf/extra.ini", "max-log-size = 7\n");
  std::string main = dir.Write("conf/main.ini",
                               "# comment\n"
                               "; comment\n"
                               "[section]\n"
                               "\n"
                               "  listen_addr   =  :8089  \r\n"
                               "#import extra.ini\n"
                               "root-token = a=b # not a comment\n"
                               "empty =\n");
  std::vector<Entry> entries;
  std::string message;
  ASSERT_EQ(ReadEntries(main, &entries, &message), ReadFailure::kNone) << message;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "listen_addr");
  EXPECT_EQ(entries[0].value, ":8089");
  EXPECT_EQ(entries[0].origin, main + ":5");
  // Imported entries take the place of the #import line, between listen_addr and root-token, and
  // extra.ini is found beside main.ini in conf/.
  EXPECT_EQ(entries[1].name, "max-log-size");
  EXPECT_EQ(entries[1].value, "7");
  // Only the first '=' separates name from value, and a '#' after the value has begun belongs to
  // it.
  EXPECT_EQ(entries[2].value, "a=b # not a comment");
  EXPECT_EQ(entries[3].value, "");
}

TEST(ReadEntries, Failures) {
  TempDir dir;
  struct Case {
    std::string text;
    ReadFailure failure;
    std::string message;
  };
  const std::string path = dir.Path("f.ini");
  const Case cases[] = {
      {"listen_addr\n", ReadFailure::kMalformed,
       "expected name = value in config file " + path + ":1"},
      {" = x\n", ReadFailure::kMalformed, "expected name = value"},
      {"#import missing.ini\n", ReadFailure::kUnreadable,
       "cannot read config file " + dir.Path("missing.ini")},
      {"#import f.ini\n", ReadFailure::kMalformed, "import cycle in config file " + path + ":1"},
      {"#import https://example/x.ini\n", ReadFailure::kUnreadable, "not supported"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same f.ini, which lets the self-import case name its own file and
    // the expected messages use one path.
    dir.Write("f.ini", c.text);
    std::vector<Entry> entries;
    std::string message;
    EXPECT_EQ(ReadEntries(path, &entries, &message), c.failure) << c.text;
    EXPECT_THAT(message, HasSubstr(c.message)) << c.text;
  }
  std::vector<Entry> entries;
  std::string message;
  EXPECT_EQ(ReadEntries(dir.Path("none.ini"), &entries, &message), ReadFailure::kUnreadable);
}

TEST(Reread, ShownValue) {
  // Three characters become six asterisks, so the mask does not give away the length; an empty
  // value stays empty.
  EXPECT_EQ(ShownValue("root-token", "abc"), "******");
  EXPECT_EQ(ShownValue("root-token", ""), "");
  EXPECT_EQ(ShownValue("listen_addr", ":1"), ":1");
}

}  // namespace
}  // namespace platform::ini
