#include "registry/log_server/errors.h"

namespace log_server {

int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kMalformed:
    case ErrorKind::kInvalidService:
      return 400;
    case ErrorKind::kTooLarge:
      return 413;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kStopping:
    case ErrorKind::kBusy:
      return 503;
    case ErrorKind::kArchive:
      return 200;  // archive failures keep the status the reply started with
  }
  return 500;
}

}  // namespace log_server
