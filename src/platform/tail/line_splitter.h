// Cuts a byte stream into lines with bounded memory: a line longer than the
// bound comes out in pieces of the bound's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tail {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line);

  // Whether more input may be appended (held bytes below the bound).
  bool WantsInput() const { return Pending() < max_line_; }
  void Append(std::string_view bytes);
  // The next complete line without its "\n", or a piece of max_line bytes
  // of a longer one; nothing when neither is held.
  std::optional<std::string> Next();
  // The bytes held after the last line end (a last line without one); empty
  // afterwards.
  std::string TakeRest();
  std::size_t Pending() const { return buffer_.size() - head_; }
  std::size_t MaxLine() const { return max_line_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t head_ = 0;  // first byte not yet delivered
  std::size_t scan_ = 0;  // bytes from head_ known to hold no "\n"
};

}  // namespace platform::tail
