// The file service's one error kind and where each kind's HTTP status is set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace file_server {

enum class Errc {
  kNoSpace,       // the declared body is larger than the free space (507)
  kBadBody,       // the body is not a multipart body (400)
  kBadLocation,   // the upload location names no directory of the tree (400)
  kReadPart,      // reading the next part failed (500)
  kOpen,          // the target file cannot be opened or created (500)
  kSize,          // the target file's size cannot be read (500)
  kCopy,          // receiving, appending or syncing the part failed (500)
  kBusy,          // another upload holds the file past the wait (429)
  kTooMany,       // the cap on uploads in progress is reached (503)
  kNoDescriptor,  // the process has no descriptor left for the file (503)
  kNotFound,      // nothing to download at the location (404)
  kList,          // the directory cannot be listed (404)
  kInternal,      // anything else the server cannot do (500)
};

struct Error {
  Errc kind;
  std::string message;  // the reply's message
};
using MaybeError = std::optional<Error>;

// The HTTP status that answers an error of `kind`.
int HttpStatus(Errc kind);

// The kind of a failed open: kNoDescriptor when the process is out of
// descriptors (EMFILE, ENFILE), else kOpen.
Errc OpenFailure(int err);

// "<op> <path>: <system text of err>", the form of system-call failures in
// replies and logs.
std::string SystemText(int err, std::string_view op, std::string_view path);

}  // namespace file_server
