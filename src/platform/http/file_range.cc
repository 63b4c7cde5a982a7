/*
 * Moves a file's bytes through one buffer that is refilled only after it has been emptied: Ready
 * sizes it and clears the marks, a positioned read fills it, and Commit advances the offset and
 * lowers the unread count by the same amount. Bytes sent straight from the descriptor move those
 * two numbers through Skip instead. Once the file system refuses a read that must not wait,
 * nowait_ stays false until the next Open.
 */
#include "platform/http/file_range.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::http::internal {

bool FileRange::Open(ResourceBudget& budget, int fd, std::int64_t offset, std::int64_t length,
                     std::size_t buffer, const FileReader& files) {
  Close();
  // Close has already returned any earlier hold, so reopening a range does not compete with itself
  // for the budget.
  held_ = budget.Take(1, buffer);
  if (!held_) return false;
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    held_.Reset();
    return false;
  }
  files_ = &files;
  offset_ = offset;
  unread_ = length;
  room_ = buffer;
  nowait_ = true;
  return true;
}

void FileRange::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_.Reset();
  unread_ = 0;
  room_ = 0;
  buffer_.reset();
  capacity_ = filled_ = taken_ = 0;
}

void FileRange::Take(std::size_t n) {
  taken_ += std::min(n, Buffered());
  if (taken_ == filled_) filled_ = taken_ = 0;
}

void FileRange::Skip(std::int64_t n) {
  n = std::min(n, unread_);
  offset_ += n;
  unread_ -= n;
}

bool FileRange::ReadsDisk(std::int64_t span) const {
  if (fd_ < 0 || unread_ == 0 || Buffered() > 0) return false;
  if (!nowait_) return true;
  // Keeps the last probe inside the range: with 3000 bytes unread, a span of 16384 becomes 3000
  // and the probe reads at offset_ + 2999.
  span = std::clamp<std::int64_t>(span, 1, unread_);
  auto cached = [this](std::int64_t at) {
    char byte;
    if (files_->ReadCached(fd_, &byte, 1, at) == 1) return true;
    if (errno == EOPNOTSUPP) nowait_ = false;  // the next steps need not ask again
    return false;
  };
  return !cached(offset_) || !cached(offset_ + span - 1);
}

std::size_t FileRange::Ready(std::size_t want) {
  want = static_cast<std::size_t>(
      std::min<std::int64_t>(unread_, static_cast<std::int64_t>(std::min(want, room_))));
  if (capacity_ < want) {
    // Grown only as far as the reads ask: a range held to small pieces (a
    // slow HTTP/2 client's window) keeps a small buffer.
    buffer_ = std::make_unique_for_overwrite<char[]>(want);
    capacity_ = want;
  }
  filled_ = taken_ = 0;
  return want;
}

FileRange::Read FileRange::ReadCached(std::size_t want) {
  if (!nowait_) return Read::kWouldWait;
  std::size_t size = Ready(want);
  ssize_t got = files_->ReadCached(fd_, buffer_.get(), size, offset_);
  if (got < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
    if (errno == EOPNOTSUPP) nowait_ = false;  // every read of this file may wait
    return Read::kWouldWait;
  }
  // End of file and other errors go through Commit too, which turns them into kBroken.
  return Commit(got);
}

FileRange::Read FileRange::ReadNow(std::size_t want) { return Commit(Prepare(want).Perform()); }

FileRange::Pending FileRange::Prepare(std::size_t want) {
  std::size_t size = Ready(want);
  return Pending{files_, fd_, buffer_.get(), size, offset_};
}

FileRange::Read FileRange::Commit(ssize_t got) {
  // Nothing where the range promised bytes: shorter than said, or
  // unreadable.
  if (got <= 0 || unread_ == 0) return Read::kBroken;
  // A short read is no failure: 1000 bytes of 5000 leave 4000 unread, and only a following read
  // that gets nothing breaks the range.
  auto n = std::min<std::int64_t>(got, unread_);
  filled_ = static_cast<std::size_t>(n);
  taken_ = 0;
  offset_ += n;
  unread_ -= n;
  return Read::kDone;
}

}  // namespace platform::http::internal
