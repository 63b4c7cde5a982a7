// A value together with an error value, for operations that can fail.
#pragma once

#include <optional>

namespace utils {

template <class T, class E>
struct Result {
  T value{};
  std::optional<E> error;
  bool ok() const { return !error.has_value(); }
};

}  // namespace utils
