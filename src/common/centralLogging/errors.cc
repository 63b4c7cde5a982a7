/*
 * Each function fixes one kind and moves the caller's text into the error, so callers choose the
 * wording but not the kind.
 */
#include "common/centralLogging/errors.h"

#include <utility>

namespace centralLogging {

Error NewLoggingConfigError(std::string message) {
  return {ErrorKind::kLoggingConfig, std::move(message)};
}

Error NewClientPausedError(std::string message) {
  return {ErrorKind::kClientPaused, std::move(message)};
}

Error NewLogServerError(std::string message) { return {ErrorKind::kLogServer, std::move(message)}; }

}  // namespace centralLogging
