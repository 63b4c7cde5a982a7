/*
 * Keeps undelivered bytes in one buffer behind a moving start: Append adds at the end, Next cuts
 * from the front and TakeRest empties it.
 */
#include "platform/tail/line_splitter.h"

#include <algorithm>

namespace platform::tail {

LineSplitter::LineSplitter(std::size_t max_line) : max_line_(std::max<std::size_t>(1, max_line)) {}

void LineSplitter::Append(std::string_view bytes) {
  // Waiting until half the buffer is delivered keeps the cost of moving bytes in proportion to the
  // input.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::Next() {
  std::string_view held(buffer_.data() + head_, buffer_.size() - head_);
  std::size_t end = held.find('\n', scan_);
  if (end != std::string_view::npos && end <= max_line_) {
    std::string line(held.substr(0, end));
    head_ += end + 1;
    scan_ = 0;
    return line;
  }
  // Equality must count: WantsInput is already false at max_line_, so waiting would stall.
  if (held.size() >= max_line_) {
    std::string piece(held.substr(0, max_line_));
    head_ += max_line_;
    scan_ = 0;
    return piece;
  }
  scan_ = held.size();
  return std::nullopt;
}

std::string LineSplitter::TakeRest() {
  std::string rest = buffer_.substr(head_);
  buffer_.clear();
  head_ = 0;
  scan_ = 0;
  return rest;
}

}  // namespace platform::tail
