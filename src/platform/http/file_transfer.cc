#include "platform/http/file_transfer.h"

#include <algorithm>

namespace platform::http::internal {

bool FileTransfer::Start(int fd, std::int64_t offset, std::int64_t length, bool buffered) {
  Reset();
  // A buffer no larger than the range: a small file holds no more budget
  // than it reads.
  std::size_t room = buffered ? static_cast<std::size_t>(std::min<std::int64_t>(
                                    std::max<std::int64_t>(length, 0), kBufferSize))
                              : 0;
  return range_.Open(ResourceBudget::Process(), fd, offset, length, room);
}

void FileTransfer::Reset() {
  range_.Close();
  corked_ = false;
  tail_.clear();
  tail_.shrink_to_fit();
  tail_sent_ = 0;
}

}  // namespace platform::http::internal
