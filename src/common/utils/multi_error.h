// One error that stands for several: their texts, each followed by a line
// feed. An empty list still makes an error (with an empty text).
#pragma once

#include <string>
#include <vector>

namespace utils {

struct MultiError {
  std::string message;
  const std::string& Error() const { return message; }
};

inline MultiError NewMultiError(const std::vector<std::string>& errors) {
  MultiError error;
  for (const auto& text : errors) error.message.append(text).append("\n");
  return error;
}

}  // namespace utils
