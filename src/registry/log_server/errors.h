// The error kinds of the log service and the one place that maps them to
// HTTP statuses.
#pragma once

#include <optional>
#include <string>

namespace log_server {

enum class ErrorKind {
  kMalformed,       // the body is not the JSON value the route takes
  kTooLarge,        // the body exceeds kMaxBodySize
  kInvalidService,  // a service name that is not exactly one path element
  kNotFound,        // no current log file for the service
  kStopping,        // the service no longer takes messages (orderly stop)
  kBusy,            // as many streams or archives as allowed are in progress
  kArchive,         // the archive could not be made
};

struct Error {
  ErrorKind kind;
  std::string text;
};

using MaybeError = std::optional<Error>;

// The HTTP status of a reply that reports `kind`.
int StatusFor(ErrorKind kind);

}  // namespace log_server
