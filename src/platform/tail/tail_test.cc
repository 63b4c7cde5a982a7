/*
 * Runs Tail against real files in a temporary directory, and LineSplitter directly on strings. The
 * TailTest cases run twice, with inotify events and with polling alone, and expect the same lines
 * from both. A typical case writes a file, opens a Tail on it, changes the file or its link and
 * gathers lines through Collect, whose deadline turns a missing line into a failed comparison
 * instead of a hang.
 */
#include "platform/tail/tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace platform::tail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // Needs to be a modifiable string: mkdtemp writes the chosen name over the X characters in
    // place.
    std::string pattern = (fs::temp_directory_path() / "kivo-tail-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return fs::path(path_) / name; }

 private:
  std::string path_;
};

// Creates the file if needed, even for empty text. The temporary stream is closed at the end of
// the statement, so the bytes are in the file when this returns.
void Append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Lines until `count` arrived or 5 s passed.
std::vector<std::string> Collect(Tail& tail, std::size_t count) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop check its deadline between calls. Collect stops at `count`, so it
    // does not show whether further lines would follow.
    if (auto line = tail.Next(50ms)) lines.push_back(line->text);
  }
  return lines;
}

// The parameter becomes Options::notify.
class TailTest : public ::testing::TestWithParam<bool> {
 protected:
  Options Settings(std::int64_t offset = 0) {
    Options options;
    options.offset = offset;
    options.notify = GetParam();
    // Shorter than the 50 ms waits in Collect, so a polling Tail gets more than one look per call.
    options.poll_interval = 20ms;
    return options;
  }
  TempDir dir_;
};

TEST_P(TailTest, StartsAtTheOffsetAndDeliversOnlyCompleteLines) {
  fs::path file = dir_ / "a.log";
  Append(file, "first\nsecond\nthi");
  // Offset 3 falls inside "first": "fir" is skipped and "st" comes out as the first line.
  auto [tail, error] = Tail::Open(file.string(), Settings(3));
  ASSERT_TRUE(tail) << error->text;
  EXPECT_EQ(Collect(*tail, 2), (std::vector<std::string>{"st", "second"}));
  EXPECT_FALSE(tail->Next(100ms));  // "thi" has no line end yet
  // "rd" completes the held "thi", and the two line ends in a row must yield an empty line rather
  // than be skipped.
  Append(file, "rd\n\nfourth\n");
  EXPECT_EQ(Collect(*tail, 3), (std::vector<std::string>{"third", "", "fourth"}));
}

TEST_P(TailTest, LinesCarryTheTimeTheyWereRead) {
  fs::path file = dir_ / "a.log";
  Append(file, "");
  auto [tail, error] = Tail::Open(file.string(), Settings());
  ASSERT_TRUE(tail);
  auto before = std::chrono::system_clock::now();
  Append(file, "x\n");
  auto line = tail->Next(5s);
  ASSERT_TRUE(line);
  EXPECT_GE(line->time, before);
  EXPECT_LE(line->time, std::chrono::system_clock::now());
}

TEST_P(TailTest, FollowsTheLinkToANewFileAfterReadingTheOldOneToItsEnd) {
  fs::path first = dir_ / "svc.log.1";
  fs::path second = dir_ / "svc.log.2";
  fs::path link = dir_ / "svc.log";
  Append(first, "one\n");
  fs::create_symlink("svc.log.1", link);
  auto [tail, error] = Tail::Open(link.string(), Settings());
  ASSERT_TRUE(tail);
  EXPECT_EQ(Collect(*tail, 1), std::vector<std::string>{"one"});
  // The writer's rotation: last lines into the old file, a new file, the
  // link replaced by rename.
  Append(first, "two\nunfinished");
  Append(second, "header\nthree\n");
  fs::create_symlink("svc.log.2", dir_ / "svc.log.new");
  // Rename swaps the link in one step, so the path never stops naming a file. The old file's new
  // bytes are still unread at this point, which forces the Tail to finish it before switching.
  fs::rename(dir_ / "svc.log.new", link);
  // "unfinished" never got a line end; it is delivered at the switch, and must come apart from
  // "header".
  EXPECT_EQ(Collect(*tail, 4), (std::vector<std::string>{"two", "unfinished", "header", "three"}));
  Append(second, "four\n");
  EXPECT_EQ(Collect(*tail, 1), std::vector<std::string>{"four"});
}

TEST_P(TailTest, ATruncatedFileIsReadAgainFromItsStart) {
  fs::path file = dir_ / "a.log";
  Append(file, "aaaa\nbbbb\n");
  auto [tail, error] = Tail::Open(file.string(), Settings());
  ASSERT_TRUE(tail);
  EXPECT_EQ(Collect(*tail, 2).size(), 2u);
  fs::resize_file(file, 0);
  // The Tail has read 10 bytes and the file now holds 2. That smaller size reveals the truncation,
  // even if no look happened while the file was empty.
  Append(file, "c\n");
  EXPECT_EQ(Collect(*tail, 1), std::vector<std::string>{"c"});
}

TEST_P(TailTest, LongLinesComeInBoundedPieces) {
  fs::path file = dir_ / "a.log";
  Options options = Settings();
  options.max_line = 1000;
  // 2500 bytes with a bound of 1000 give pieces of 1000, 1000 and 500; the line end closes the
  // last piece and adds no empty line.
  Append(file, std::string(2500, 'x') + "\nshort\n");
  auto [tail, error] = Tail::Open(file.string(), options);
  ASSERT_TRUE(tail);
  auto lines = Collect(*tail, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 1000u);
  EXPECT_EQ(lines[1].size(), 1000u);
  EXPECT_EQ(lines[2], std::string(500, 'x'));
  EXPECT_EQ(lines[3], "short");
}

// A follower that settles wakes once for a burst of appends; without events
// it looks every two settle times instead of once per (long) poll interval.
TEST_P(TailTest, ASettlingFollowerReadsABurstAtOnceAndSoon) {
  fs::path file = dir_ / "a.log";
  Append(file, "");
  Options options = Settings();
  // Far longer than the 2 s allowed below, so a follower that slept a whole interval would fail
  // the test. Events or the 100 ms looks derived from settle must bring the line sooner.
  options.poll_interval = 10s;
  options.settle = 50ms;
  auto [tail, error] = Tail::Open(file.string(), options);
  ASSERT_TRUE(tail);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    Append(file, "a\n");
    std::this_thread::sleep_for(10ms);
    Append(file, "b\n");
  });
  auto first = tail->Next(5s);
  // Joining first ensures "b" is in the file before the second Next, which has no time to wait for
  // it.
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "a");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto second = tail->Next(0ms);  // already read with the first
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "b");
}

TEST_P(TailTest, NothingAtThePathFailsAtOnce) {
  auto [tail, error] = Tail::Open((dir_ / "missing.log").string(), Settings());
  EXPECT_FALSE(tail);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kNotFound);
}

// In a child process: takes every descriptor, then opens `path`; exits 0
// when the open failed for want of a descriptor.
[[noreturn]] void OpenWithoutDescriptors(const std::string& path, const Options& options) {
  // A low limit keeps the loop below short. It applies to the child process alone, so the other
  // tests keep their descriptors.
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  while (::open("/dev/null", O_RDONLY) >= 0) {
  }
  auto opened = Tail::Open(path, options);
  bool refused = !opened.first && opened.second && opened.second->kind == ErrorKind::kNoDescriptor;
  // Leaves without running destructors or exit handlers; the exit code is what the parent checks.
  std::_Exit(refused ? 0 : 1);
}

TEST_P(TailTest, NoDescriptorLeftIsToldApartFromAMissingFile) {
  fs::path path = dir_ / "service.log";
  // The file must exist, or the open could fail as kNotFound and prove nothing about descriptors.
  Append(path, "line\n");
  EXPECT_EXIT(OpenWithoutDescriptors(path.string(), Settings()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(PollingAndNotify, TailTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Notify" : "PollingOnly"; });

TEST(LineSplitterTest, HoldsAPartialLineUntilItsEnd) {
  LineSplitter splitter(8);
  splitter.Append("ab");
  EXPECT_FALSE(splitter.Next());
  splitter.Append("c\nd");
  EXPECT_EQ(splitter.Next(), "abc");
  EXPECT_FALSE(splitter.Next());
  EXPECT_EQ(splitter.TakeRest(), "d");
  // The line end arrives after the bound is already reached. It must end the full piece, not
  // produce an extra empty line, and must not remain as a pending byte.
  splitter.Append("12345678\n");  // exactly the bound, then its end
  EXPECT_EQ(splitter.Next(), "12345678");
  EXPECT_FALSE(splitter.Next());
  EXPECT_EQ(splitter.Pending(), 0u);
}

}  // namespace
}  // namespace platform::tail
