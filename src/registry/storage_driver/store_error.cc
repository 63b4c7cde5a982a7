/*
 * Turns an errno value into an Error whose generic-category code lets callers compare it with
 * std::errc constants.
 */
#include "registry/storage_driver/store_error.h"

#include <cstring>

namespace storage_driver {

Error SystemError(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error{std::error_code(err, std::generic_category()), std::move(text)};
}

}  // namespace storage_driver
