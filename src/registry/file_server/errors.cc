/*
 * Turns error kinds into HTTP statuses and system error numbers into kinds and message text.
 */
#include "registry/file_server/errors.h"

#include <cerrno>
#include <cstring>

namespace file_server {

int HttpStatus(Errc kind) {
  // There is no default label, so compilers that check enum switches can report a kind added
  // without a status.
  switch (kind) {
    case Errc::kNoSpace:
      return 507;
    case Errc::kBadBody:
    case Errc::kBadLocation:
      return 400;
    case Errc::kBusy:
      return 429;
    case Errc::kTooMany:
    case Errc::kNoDescriptor:
      return 503;
    case Errc::kNotFound:
    case Errc::kList:
      return 404;
    case Errc::kReadPart:
    case Errc::kOpen:
    case Errc::kSize:
    case Errc::kCopy:
    case Errc::kInternal:
      return 500;
  }
  return 500;
}

Errc OpenFailure(int err) {
  return err == EMFILE || err == ENFILE ? Errc::kNoDescriptor : Errc::kOpen;
}

// ENOENT with "open" and "/x" gives "open /x: No such file or directory" on Linux.
std::string SystemText(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

}  // namespace file_server
