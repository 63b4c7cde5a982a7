#include "platform/http/file_transfer.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace platform::http::internal {

bool FileTransfer::Start(int fd, std::int64_t offset, std::int64_t length, bool buffered) {
  Reset();
  held_ = ResourceBudget::Process().Take(1, buffered ? kBufferSize : 0);
  if (!held_) return false;
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    held_.Reset();
    return false;
  }
  offset_ = offset;
  left_ = length;
  return true;
}

void FileTransfer::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_.Reset();
  left_ = 0;
  buffer_.reset();
  filled_ = buffered_ = 0;
}

void FileTransfer::Reset() {
  CloseFile();
  offset_ = 0;
  corked_ = false;
  tail_.clear();
  tail_.shrink_to_fit();
  tail_sent_ = 0;
}

namespace {

// Whether the page of `fd` holding `offset` is in the page cache: a read
// that may not wait for the disk (RWF_NOWAIT) gets its byte.
bool PageCached(int fd, std::int64_t offset) {
  char byte;
  iovec piece{&byte, 1};
  return ::preadv2(fd, &piece, 1, offset, RWF_NOWAIT) == 1;
}

}  // namespace

bool FileTransfer::StepReadsDisk(std::int64_t budget) const {
  if (fd_ < 0 || left_ == 0) return false;  // the tail, or read-ahead bytes only
  if (buffer_ != nullptr && buffered_ < filled_) return false;
  std::int64_t span = std::min(left_, budget);
  return !PageCached(fd_, offset_) || !PageCached(fd_, offset_ + span - 1);
}

bool FileTransfer::Refill() {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left_, kBufferSize));
  for (;;) {
    ssize_t n = ::pread(fd_, buffer_.get(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // unreadable, or shorter than the range promised
    filled_ = static_cast<std::size_t>(n);
    buffered_ = 0;
    offset_ += n;
    left_ -= n;
    return true;
  }
}

}  // namespace platform::http::internal
