// The range both protocols send files from: what it holds of the budget and
// gives back, its reads through a file system that has the pages in memory,
// never has them, or cannot tell, and the rule that a file ending before
// the range breaks it.
#include "platform/http/file_range.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform::http::internal {
namespace {

// Reads that must not wait fail with `cached_errno` when it is set.
class StandInFiles : public FileReader {
 public:
  explicit StandInFiles(int cached_errno = 0) : cached_errno_(cached_errno) {}
  ssize_t ReadCached(int fd, char* buffer, std::size_t size, std::int64_t offset) const override {
    // Only the read that must not wait is replaced; Read stays the system's, so ReadNow still
    // delivers the real bytes after a refusal.
    if (cached_errno_ == 0) return FileReader::ReadCached(fd, buffer, size, offset);
    errno = cached_errno_;
    return -1;
  }

 private:
  int cached_errno_;
};

class FileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/kivo-file-range.XXXXXX";
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
    content_.resize(100 * 1000);
    // The pattern repeats every 251 bytes, an odd prime, so a piece read from an offset wrong by a
    // power of two does not match.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i % 251);
    ASSERT_EQ(::write(fd_, content_.data(), content_.size()),
              static_cast<ssize_t>(content_.size()));
  }
  void TearDown() override { ::close(fd_); }

  int fd_ = -1;
  std::string content_;
  // Small enough to run out: two buffers of 40 KiB exceed the 64 KiB, while four descriptors leave
  // that limit out of play.
  ResourceBudget budget_{{.descriptors = 4, .reply_bytes = 64 * 1024}};
};

TEST_F(FileRangeTest, HoldsItsDescriptorAndBufferUnderTheBudgetUntilClosed) {
  {
    FileRange range;
    ASSERT_TRUE(range.Open(budget_, fd_, 0, 10, 40 * 1024));
    EXPECT_EQ(budget_.DescriptorsInUse(), 1u);
    EXPECT_EQ(budget_.ReplyBytesInUse(), 40u * 1024);
    FileRange refused;
    EXPECT_FALSE(refused.Open(budget_, fd_, 0, 10, 40 * 1024)) << "no room for its buffer";
    EXPECT_FALSE(refused.IsOpen());
    EXPECT_EQ(budget_.DescriptorsInUse(), 1u);
    range.Close();
    EXPECT_EQ(budget_.ReplyBytesInUse(), 0u);
    // With no buffer the range holds a descriptor alone, and leaving the scope without Close puts
    // the destructor to the test.
    ASSERT_TRUE(range.Open(budget_, fd_, 0, 10, 0));
  }
  EXPECT_EQ(budget_.DescriptorsInUse(), 0u) << "given back when destroyed";
}

TEST_F(FileRangeTest, ReadsTheRangeInPiecesAndBreaksWhereTheFileEndsEarly) {
  struct Case {
    const char* name;
    std::int64_t offset, length;
    int cached_errno;  // how reads that must not wait fare
    bool complete;
  };
  const std::int64_t size = static_cast<std::int64_t>(content_.size());
  // At 16 KiB a piece, the 70000 bytes take four full reads and a last one of 4464. The ranges
  // past the end ask for 5000 bytes where the file has 1000 left.
  const Case cases[] = {
      {"pages in memory", 7, 70 * 1000, 0, true},
      {"pages on the disk", 7, 70 * 1000, EAGAIN, true},
      {"a file system that cannot tell", 7, 70 * 1000, EOPNOTSUPP, true},
      {"past the end", size - 1000, 5000, 0, false},
      {"past the end, from the disk", size - 1000, 5000, EAGAIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFiles files(c.cached_errno);
    FileRange range;
    ASSERT_TRUE(range.Open(budget_, fd_, c.offset, c.length, 16 * 1024, files));
    std::string got;
    FileRange::Read last = FileRange::Read::kDone;
    while (range.Unsent() > 0) {
      // Checked for complete ranges only: past the end of the file the probe of the last byte gets
      // nothing, so ReadsDisk answers true even with the remaining pages in memory.
      if (c.complete) EXPECT_EQ(range.ReadsDisk(16 * 1024), c.cached_errno != 0);
      last = range.ReadCached(16 * 1024);
      if (last == FileRange::Read::kWouldWait) {
        EXPECT_NE(c.cached_errno, 0);
        // The refused read left offset and unread count as they were, so the waiting read covers
        // the same piece.
        last = range.ReadNow(16 * 1024);
      }
      if (last != FileRange::Read::kDone) break;
      EXPECT_LE(range.Buffered(), 16u * 1024);
      EXPECT_FALSE(range.ReadsDisk(16 * 1024)) << "bytes read ahead wait to go out";
      got.append(range.Data(), range.Buffered());
      // Empties the buffer, which the next read requires since it overwrites what is there.
      range.Take(range.Buffered());
    }
    if (c.complete) {
      EXPECT_EQ(last, FileRange::Read::kDone);
      EXPECT_TRUE(got == content_.substr(static_cast<std::size_t>(c.offset),
                                         static_cast<std::size_t>(c.length)));
    } else {
      EXPECT_EQ(last, FileRange::Read::kBroken);
      // The first read delivers the 1000 bytes that exist; the second gets 0 and breaks the range
      // with 4000 still unread.
      EXPECT_EQ(got.size(), 1000u);
    }
  }
}

TEST_F(FileRangeTest, AReadOnAnotherThreadLandsWhereItWasPrepared) {
  // The owner's descriptor may close at once: the range reads its own.
  int handlers = ::dup(fd_);
  FileRange range;
  ASSERT_TRUE(range.Open(budget_, handlers, 100, 3000, 16 * 1024));
  ::close(handlers);
  // Asks for 1 MiB; the 16 KiB of room and then the 3000 unread bytes cut it down.
  FileRange::Pending read = range.Prepare(1 << 20);
  EXPECT_EQ(read.size, 3000u) << "no more than the range, nor the buffer's room";
  ssize_t got = 0;
  // The join comes before Commit, so the owner looks at the buffer and the result only once the
  // other thread is done with them.
  std::thread([&] { got = read.Perform(); }).join();
  ASSERT_EQ(range.Commit(got), FileRange::Read::kDone);
  EXPECT_EQ(std::string(range.Data(), range.Buffered()), content_.substr(100, 3000));
  EXPECT_EQ(range.Unread(), 0);
  range.Take(1000);
  range.Skip(1);  // nothing unread: no effect
  // Of the 3000 bytes buffered, 1000 were taken; Skip clamps to the 0 unread and changes nothing.
  EXPECT_EQ(range.Unsent(), 2000);
}

}  // namespace
}  // namespace platform::http::internal
