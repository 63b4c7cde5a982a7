/*
 * Checks that CopyBody stores a body byte for byte and that a failed read, write or background
 * sync reaches its result. PieceBody plays the sending side, Pattern supplies the bytes, and the
 * fixture owns the one file that the cases of a test fill and empty in turn. For faults,
 * FaultyCalls makes a chosen system call fail; the write test first counts the writes of a good
 * run to know which ones it can fail.
 */
#include "registry/registry_logic/body_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "registry/storage_driver/testing/faulty_calls.h"

namespace registry_logic {
namespace {

using storage_driver::SystemCalls;
using storage_driver::testing::FaultyCalls;

// Serves `data` in pieces whose sizes cycle through `pieces`, as a network
// body arrives; `before_read` runs before every read with the bytes served.
class PieceBody : public BodyStream {
 public:
  // The list of pieces must not be empty, as its size is a divisor in Read, and must hold no zero:
  // a read of 0 bytes without an error means the end of the body.
  PieceBody(std::string data, std::vector<std::size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
    if (before_read) before_read(position_);
    // The failure comes only after the last byte was served, so a test knows exactly how many
    // bytes must have been copied.
    if (position_ == data_.size() && fail_at_end) {
      error = std::make_error_code(std::errc::connection_aborted);
      return 0;
    }
    // The smallest of the room offered, the bytes left and the next piece. With 4097 bytes and
    // pieces of 1 and 4095 the reads return 1, 4095, 1 and then 0, which ends the body.
    std::size_t n = std::min({size, data_.size() - position_, pieces_[next_++ % pieces_.size()]});
    data_.copy(buffer, n, position_);
    position_ += n;
    return n;
  }
  std::function<void(std::size_t)> before_read;
  bool fail_at_end = false;

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  std::size_t position_ = 0;
  std::size_t next_ = 0;
};

// Repeatable noise from a fixed seed, so bytes lost, repeated or out of order show up in a
// comparison. The top byte is used because the low bits of such a generator repeat after a short
// period.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return data;
}

// Small sizes, so a few MiB cross many windows and sync intervals.
constexpr BodyCopyOptions kSmall{
    .buffer_bytes = 16 * 1024, .writeback_window = 64 * 1024, .sync_interval = 256 * 1024};

class BodyCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time off each other's file.
    path_ =
        (std::filesystem::temp_directory_path() / ("kivo-body-copy-" + std::to_string(::getpid())))
            .string();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void Empty() {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    // Truncating does not move the file offset; without the seek the next copy would start at its
    // old position and leave a hole of zeros before it.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  std::string Stored() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(BodyCopyTest, StoresEveryByteWhateverThePieces) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // The sizes sit on the edges of the copy: an empty body, a single byte, exactly the 1 MiB after
  // which the digest path tries a writing thread, and a length that ends in a partly filled
  // buffer.
  const Case cases[] = {
      {0, {4096}},
      {1, {4096}},
      {4097, {1, 4095}},
      {(1 << 20), {16 * 1024}},
      {(3 << 20) + 123, {1, 4095, 7000, 13, 16384}},
  };
  for (const auto& c : cases) {
    // Without a digest the copy runs through CopyPlain, with one through the pipe and FileSide, so
    // both paths see the same cases.
    for (bool hashed : {false, true}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + (hashed ? ", with its digest" : ""));
      Empty();
      std::string data = Pattern(c.size);
      PieceBody body(data, c.pieces);
      platform::digest::Sha256Digest digest;
      BodyCopyResult result = CopyBody(&body, fd_, kSmall, hashed ? &digest : nullptr);
      EXPECT_FALSE(result.error) << *result.error;
      EXPECT_EQ(result.copied, static_cast<std::int64_t>(c.size));
      // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(Stored() == data) << "the stored file differs from the body";
      if (hashed) EXPECT_EQ(digest, platform::digest::Sha256Of(data));
    }
  }
}

TEST_F(BodyCopyTest, ABrokenBodyEndsTheCopyWithItsError) {
  for (bool hashed : {false, true}) {
    Empty();
    PieceBody body(Pattern(100000), {3000});
    body.fail_at_end = true;
    platform::digest::Sha256Digest digest;
    BodyCopyResult result = CopyBody(&body, fd_, kSmall, hashed ? &digest : nullptr);
    ASSERT_TRUE(result.error);
    // What arrived before the error still counts as written. With a digest this includes the last,
    // partly filled buffer, which is handed on before the loop ends.
    EXPECT_EQ(result.copied, 100000);
    EXPECT_EQ(digest, platform::digest::Sha256Digest{}) << "a broken body has no digest";
  }
}

TEST_F(BodyCopyTest, EveryFailedWriteFailsTheCopy) {
  FaultyCalls calls;
  const std::string data = Pattern(300000);
  // An interval of 0 keeps the background sync from starting, so the write is the only thing that
  // can fail.
  const BodyCopyOptions no_sync{
      .buffer_bytes = 16 * 1024, .writeback_window = 64 * 1024, .sync_interval = 0};
  PieceBody clean(data, {5000});
  ASSERT_FALSE(CopyBody(&clean, fd_, no_sync).error);
  // Without a digest each read is written at once, so 300000 bytes in pieces of 5000 take 60
  // writes when none is cut short.
  const long count = calls.Count(SystemCalls::Kind::kWrite);
  ASSERT_GT(count, 2);
  for (long n = 1; n <= count; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    Empty();
    calls.FailNth(n, ENOSPC, SystemCalls::Kind::kWrite);
    PieceBody body(data, {5000});
    BodyCopyResult result = CopyBody(&body, fd_, no_sync);
    // Shows that the planned fault really fired, so the error below is not from something else.
    EXPECT_TRUE(calls.Failed());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, std::strerror(ENOSPC));
  }
  // With a digest, writes past the first MiB run on the writing thread: its
  // failure fails the copy too, with no digest.
  const std::string big = Pattern(3 << 20);
  PieceBody counted(big, {5000});
  Empty();
  calls.FailNth(0, 0);  // counts from here, fails nothing
  platform::digest::Sha256Digest digest;
  ASSERT_FALSE(CopyBody(&counted, fd_, no_sync, &digest).error);
  const long big_count = calls.Count(SystemCalls::Kind::kWrite);
  ASSERT_GT(big_count, 2);
  // Here the pieces are gathered into full buffers: 3 MiB in 16 KiB buffers makes 192 writes.
  // Writes 96 and 192 both lie past the first 64, which make up the first MiB. The last one may
  // fail after the reading is over, so Finish has to report it.
  for (long n : {big_count / 2, big_count}) {
    SCOPED_TRACE("with a digest, write " + std::to_string(n));
    Empty();
    calls.FailNth(n, ENOSPC, SystemCalls::Kind::kWrite);
    PieceBody body(big, {5000});
    platform::digest::Sha256Digest none;
    BodyCopyResult result = CopyBody(&body, fd_, no_sync, &none);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, std::strerror(ENOSPC));
    EXPECT_EQ(none, platform::digest::Sha256Digest{});
  }
}

// The helper thread's sync fails: the copy reports it, since the caller's
// own fsync would no longer see the error.
TEST_F(BodyCopyTest, AFailedBackgroundSyncFailsTheCopy) {
  FaultyCalls calls;
  calls.FailNth(1, EIO, SystemCalls::Kind::kFsync);
  PieceBody body(Pattern(2 << 20), {8192});
  // Hold the body after two intervals until the helper has synced once.
  body.before_read = [&](std::size_t served) {
    // The helper starts at 256 KiB. Without a hold the copy could finish and stop it before its
    // first sync, and the fault would never fire.
    if (served < 2 * kSmall.sync_interval) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!calls.Failed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  BodyCopyResult result = CopyBody(&body, fd_, kSmall);
  ASSERT_TRUE(calls.Failed()) << "the helper never synced";
  ASSERT_TRUE(result.error);
  // The prefix tells a sync failure from a write failure, which is reported as the bare error
  // text.
  EXPECT_EQ(*result.error, std::string("sync: ") + std::strerror(EIO));
}

}  // namespace
}  // namespace registry_logic
