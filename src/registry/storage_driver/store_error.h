// The store's one kind of error: a system error code (when there is one) and
// a text for the log and the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utils/result.h"

namespace storage_driver {

// An error is a value with a text. `code` holds the system error when there
// is one (callers test NotExist() rather than the text).
struct Error {
  std::error_code code;
  std::string text;
  bool NotExist() const { return code == std::errc::no_such_file_or_directory; }
};
using MaybeError = std::optional<Error>;

// A value or an error.
template <class T>
using Result = utils::Result<T, Error>;

// Builds an Error from errno-style `err`: "<op> <path>: <system text>".
Error SystemError(int err, std::string_view op, std::string_view path);

}  // namespace storage_driver
