// A transfer's look at the page cache before a piece goes out from the
// reactor: pages just written are cached, pages dropped from the cache
// (where the file system lets them go) are not, and a transfer with only
// its tail left reads no file at all.
#include "platform/http/file_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

namespace platform::http::internal {
namespace {

constexpr std::int64_t kSize = 4 << 20;

class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the build tree rather than a temporary directory, which may be a
    // file system that never drops its pages.
    path_ = "file_transfer_test." + std::to_string(::getpid());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    std::string block(1 << 20, 'x');
    for (std::int64_t done = 0; done < kSize; done += static_cast<std::int64_t>(block.size())) {
      ASSERT_EQ(::write(fd_, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(FileTransferTest, AStepReadsTheDiskOnlyForPagesOutOfTheCache) {
  FileTransfer transfer;
  ASSERT_TRUE(transfer.Start(fd_, 0, kSize, false));
  EXPECT_FALSE(transfer.StepReadsDisk(FileTransfer::kReactorStep)) << "pages just written";

  ASSERT_EQ(::fdatasync(fd_), 0);
  ::posix_fadvise(fd_, 0, kSize, POSIX_FADV_DONTNEED);
  char byte;
  iovec piece{&byte, 1};
  if (::preadv2(fd_, &piece, 1, kSize - 1, RWF_NOWAIT) == 1) {
    GTEST_SKIP() << "this file system keeps the pages cached";
  }
  EXPECT_TRUE(transfer.StepReadsDisk(FileTransfer::kReactorStep)) << "pages dropped";

  FileTransfer tail_only;
  ASSERT_TRUE(tail_only.Start(fd_, 0, 0, false));
  tail_only.AppendTail("0\r\n\r\n");
  EXPECT_FALSE(tail_only.StepReadsDisk(FileTransfer::kReactorStep));
}

}  // namespace
}  // namespace platform::http::internal
