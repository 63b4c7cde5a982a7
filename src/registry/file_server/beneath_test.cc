/*
 * Runs the location parsing and the lookups beneath a root against real directories. The table
 * tests feed strings to the two splitting functions. The fixture builds a temporary tree with a
 * sibling directory beside the root, and hands the lookups a descriptor of the root. An attempt to
 * leave the root is judged by the negative descriptor and, where the call could create something,
 * also by the sibling staying without new entries.
 */
#include "registry/file_server/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace file_server {
namespace {

namespace fs = std::filesystem;
using Elements = std::vector<std::string>;

TEST(SplitLocationTest, Cases) {
  struct Case {
    std::string location;
    std::optional<Elements> want;
  };
  // Elements{} and nullopt are different answers: the first names the root, the second is a
  // refusal. The NUL case passes its length, 4, since a string built from the bare literal would
  // end at the NUL and test "/a" instead.
  const Case cases[] = {
      {"", Elements{}},
      {"/", Elements{}},
      {"/a/b/", Elements{"a", "b"}},
      {"a//b", Elements{"a", "b"}},
      {"/.hidden/x", Elements{".hidden", "x"}},
      {"/a/../b", std::nullopt},
      {"/..", std::nullopt},
      {"/./a", std::nullopt},
      {"/a/..", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/...", Elements{"..."}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLocation(c.location), c.want) << c.location;
}

TEST(LastElementTest, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a.bin", "a.bin"},
      {"../../etc/x", "x"},
      {"/abs/path/y", "y"},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..\\..\\win", "..\\..\\win"},  // one element on this system
  };
  for (const Case& c : cases) EXPECT_EQ(LastElement(c.name), c.want) << c.name;
}

// root/ with a file, a directory, links that stay inside and links that
// lead out to a sibling directory "outside".
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivo-beneath-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a modifiable
    // array.
    top_ = ::mkdtemp(pattern);
    root_path_ = top_ / "root";
    fs::create_directories(root_path_ / "a");
    fs::create_directories(top_ / "outside");
    std::ofstream(root_path_ / "a" / "in.txt") << "inside";
    std::ofstream(top_ / "outside" / "secret") << "secret";
    fs::create_symlink("a/in.txt", root_path_ / "link_in");
    fs::create_symlink("../in.txt", root_path_ / "a" / "link_up_inside");  // root/in.txt: missing
    // A relative target is resolved from the directory holding the link: this one climbs from
    // root/ to top_ and goes down into outside/.
    fs::create_symlink("../outside/secret", root_path_ / "link_up");
    fs::create_symlink(top_ / "outside" / "secret", root_path_ / "link_abs");
    fs::create_symlink(top_ / "outside", root_path_ / "dir_out");
    fs::create_symlink("a", root_path_ / "dir_in");
    root_ = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    ::close(root_);
    fs::remove_all(top_);
  }

  fs::path top_;
  fs::path root_path_;
  int root_ = -1;
};

std::string ReadFd(int fd) {
  std::string out(64, '\0');
  // A failed read gives an empty string, and 64 bytes are ample for the contents compared here.
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : n);
  return out;
}

TEST_F(BeneathTest, FollowsLinksOnlyWhileInside) {
  struct Case {
    Elements elements;
    bool opens;
    std::string content;
  };
  const Case cases[] = {
      {{"a", "in.txt"}, true, "inside"},
      {{"link_in"}, true, "inside"},
      {{"dir_in", "in.txt"}, true, "inside"},
      {{"link_up"}, false, ""},
      {{"link_abs"}, false, ""},
      {{"dir_out", "secret"}, false, ""},
      {{"a", "link_up_inside"}, false, ""},  // inside, but missing
      {{"a", ".."}, false, ""},
      {{"a/in.txt"}, false, ""},  // an element never holds a separator
  };
  for (const Case& c : cases) {
    int fd = OpenBeneath(root_, c.elements, O_RDONLY | O_CLOEXEC);
    // The message uses front(), so a case must have at least one element.
    EXPECT_EQ(fd >= 0, c.opens) << c.elements.front();
    if (fd >= 0) {
      EXPECT_EQ(ReadFd(fd), c.content);
      ::close(fd);
    }
  }
}

TEST_F(BeneathTest, FallbackFollowsNoLinkAtAll) {
  int fd = OpenBeneathNoLinks(root_, {"a", "in.txt"}, O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadFd(fd), "inside");
  ::close(fd);
  // The first two open through OpenBeneath, because their links stay inside; here they must fail
  // too, once with the link as the last element and once as a directory on the way.
  for (const Elements& elements : {Elements{"link_in"}, Elements{"dir_in", "in.txt"},
                                   Elements{"link_up"}, Elements{"dir_out", "secret"}}) {
    EXPECT_LT(OpenBeneathNoLinks(root_, elements, O_RDONLY | O_CLOEXEC, 0), 0) << elements[0];
  }
}

TEST_F(BeneathTest, CreatingThroughALinkOutCreatesNothingOutside) {
  EXPECT_LT(OpenBeneath(root_, {"dir_out", "new"}, O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
  EXPECT_LT(MakeDirsBeneath(root_, {"dir_out", "sub"}, 0777), 0);
  // A plain open with O_CREAT follows a dangling link and creates its target, so a link to a name
  // that does not exist yet needs a case of its own.
  fs::create_symlink(top_ / "outside" / "dangling", root_path_ / "dangling_out");
  EXPECT_LT(OpenBeneath(root_, {"dangling_out"}, O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
  EXPECT_FALSE(fs::exists(top_ / "outside" / "new"));
  EXPECT_FALSE(fs::exists(top_ / "outside" / "sub"));
  EXPECT_FALSE(fs::exists(top_ / "outside" / "dangling"));
}

TEST_F(BeneathTest, MakeDirsCreatesMissingParentsAndOpensTheLast) {
  int fd = MakeDirsBeneath(root_, {"x", "y", "z"}, 0777);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::is_directory(root_path_ / "x" / "y" / "z"));
  fd = MakeDirsBeneath(root_, {"x", "y"}, 0777);  // existing: opened
  EXPECT_GE(fd, 0);
  ::close(fd);
  fd = MakeDirsBeneath(root_, {}, 0777);  // the root itself
  EXPECT_GE(fd, 0);
  ::close(fd);
  // "in.txt" exists but is a regular file, so "z" cannot be made below it.
  EXPECT_LT(MakeDirsBeneath(root_, {"a", "in.txt", "z"}, 0777), 0);  // a file in the way
}

}  // namespace
}  // namespace file_server
