#include "platform/http/file_transfer.h"

namespace platform::http::internal {

bool FileTransfer::Start(int fd, std::int64_t offset, std::int64_t length, bool buffered) {
  Reset();
  return range_.Open(ResourceBudget::Process(), fd, offset, length, buffered ? kBufferSize : 0);
}

void FileTransfer::Reset() {
  range_.Close();
  corked_ = false;
  tail_.clear();
  tail_.shrink_to_fit();
  tail_sent_ = 0;
}

}  // namespace platform::http::internal
