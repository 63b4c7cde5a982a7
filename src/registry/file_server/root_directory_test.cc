#include "registry/file_server/root_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace file_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RootDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("kivo-root-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    path_ = (base_ / "files").string();
  }
  void TearDown() override { fs::remove_all(base_); }
  // A new files directory holding one file of this name.
  void Replace(const std::string& marker) {
    if (fs::exists(path_)) fs::rename(path_, base_ / ("before-" + marker));
    fs::create_directories(path_);
    std::ofstream(fs::path(path_) / marker) << marker;
  }
  static bool Holds(const std::shared_ptr<const UniqueFd>& root, const std::string& marker) {
    return root != nullptr && ::faccessat(root->get(), marker.c_str(), F_OK, 0) == 0;
  }
  fs::path base_;
  std::string path_;
};

TEST_F(RootDirectoryTest, MissingIsNotKeptAndReplacedIsSeenAfterTheLimit) {
  RootDirectory root(path_, 200ms);
  EXPECT_EQ(root.Get(), nullptr);
  EXPECT_EQ(errno, ENOENT);

  Replace("a");
  auto first = root.Get();  // made since the failure: found at once
  EXPECT_TRUE(Holds(first, "a"));
  EXPECT_EQ(root.Get(), first);  // shared while young

  Replace("b");
  EXPECT_TRUE(Holds(root.Get(), "a"));      // the limit has not passed
  EXPECT_TRUE(Holds(root.Get(true), "b"));  // unless asked for
  EXPECT_TRUE(Holds(first, "a"));           // still open for whoever holds it

  Replace("c");
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(Holds(root.Get(), "c"));
}

}  // namespace
}  // namespace file_server
