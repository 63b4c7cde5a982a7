/*
 * Checks ChangeQueue against a real directory tree, with the changes made by forked child
 * processes. The parent waits for each child to end and then drains once, so an event has to be
 * queued already; no test sleeps or retries. The watch numbers from Add tell the top directory's
 * changes from those of its subdirectory.
 */
#include "platform/watcher/change_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace platform::watcher {
namespace {

namespace fs = std::filesystem;

class ChangeQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "change_queue_test_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directory(dir_ / "sub");
    ASSERT_FALSE(error_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `change` in another process and returns once it has ended.
  static void InAnotherProcess(const std::function<void()>& change) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so it neither runs the parent's exit handlers nor continues the
    // test.
    if (child == 0) {
      change();
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }

  fs::path dir_;
  std::error_code error_;
  // Must stay declared after error_, which its constructor writes to. Both are built before SetUp,
  // where the outcome is checked.
  ChangeQueue queue_{error_};
};

// Every change another process has completed is there at the next Drain,
// without waiting; nothing is reported twice.
TEST_F(ChangeQueueTest, ChangesOfAnotherProcessAreQueuedWhenItsCallReturns) {
  std::error_code error;
  const int top = queue_.Add(dir_.string(), error);
  const int sub = queue_.Add((dir_ / "sub").string(), error);
  ASSERT_GE(top, 0) << error.message();
  ASSERT_GE(sub, 0);
  EXPECT_EQ(queue_.Add(dir_.string(), error), top);
  EXPECT_TRUE(queue_.Drain().changes.empty());

  struct Case {
    const char* what;
    std::function<void()> change;
    int watch;
    std::string name;
  };
  const Case cases[] = {
      {"created", [&] { std::ofstream(dir_ / "a") << "x"; }, top, "a"},
      {"renamed in", [&] { fs::rename(dir_ / "a", dir_ / "sub" / "b"); }, sub, "b"},
      {"written", [&] { std::ofstream(dir_ / "sub" / "b", std::ios::app) << "y"; }, sub, "b"},
      {"removed", [&] { fs::remove(dir_ / "sub" / "b"); }, sub, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InAnotherProcess(c.change);
    ChangeQueue::Drained drained = queue_.Drain();
    EXPECT_FALSE(drained.overflow);
    bool seen = false;
    for (const auto& change : drained.changes) {
      // One change may queue several events, such as a create, a write and a close, or touch both
      // watches, as the rename from top to sub does; one match is enough.
      seen = seen || (change.watch == c.watch && change.name == c.name);
    }
    EXPECT_TRUE(seen);
    // The first Drain has emptied the queue, so no leftovers can satisfy the next case.
    EXPECT_TRUE(queue_.Drain().changes.empty());
  }

  // The directory itself goes: reported on its own watch, which then ends.
  InAnotherProcess([&] { fs::remove(dir_ / "sub"); });
  bool self = false, gone = false, entry = false;
  for (const auto& change : queue_.Drain().changes) {
    self = self || (change.watch == sub && change.self);
    gone = gone || (change.watch == sub && change.gone);
    entry = entry || (change.watch == top && change.name == "sub");
  }
  EXPECT_TRUE(self);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(entry);
}

TEST_F(ChangeQueueTest, MissingDirectoryOrFileIsRefused) {
  // "file" exists by the time it is added, but is refused because the watch accepts directories
  // only.
  for (const fs::path& path : {dir_ / "missing", dir_ / "file"}) {
    std::ofstream(dir_ / "file") << "x";
    std::error_code error;
    EXPECT_EQ(queue_.Add(path.string(), error), -1) << path;
    EXPECT_TRUE(error) << path;
  }
}

}  // namespace
}  // namespace platform::watcher
