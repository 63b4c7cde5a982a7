// The error values of the central logging library: one kind per cause, the
// text for people. Callers tell errors apart by kind, never by text.
#pragma once

#include <optional>
#include <string>

namespace centralLogging {

enum class ErrorKind {
  kLoggingConfig,   // the library is not set up (no writer)
  kClientPaused,    // a sender that is paused refuses messages
  kLogServer,       // a log service refused a message; text is its reply
  kInvalidService,  // a service name that is not exactly one path element
  kIo,              // a file or directory operation failed
  kDecode,          // a message or event on the wire is not what it must be
  kClosed,          // the message server no longer takes messages
};

struct Error {
  ErrorKind kind;
  std::string message;
  const std::string& Text() const { return message; }
};

// An error, or none on success.
using MaybeError = std::optional<Error>;

Error NewLoggingConfigError(std::string message);
Error NewClientPausedError(std::string message);
Error NewLogServerError(std::string message);

}  // namespace centralLogging
