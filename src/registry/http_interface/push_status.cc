/*
 * Turns push errors into HTTP statuses: both public functions ask DigestStatus first, go on to
 * their own cases when it gives 0, and end at 500.
 */
#include "registry/http_interface/push_status.h"

namespace http_interface {

namespace {

// The statuses both answer alike; 0 for none.
int DigestStatus(registry_logic::ErrorKind kind) {
  switch (kind) {
    case registry_logic::ErrorKind::kDigestMismatch:
    case registry_logic::ErrorKind::kBadDigestField:
      return 400;
    case registry_logic::ErrorKind::kStoredWithOtherContent:
      return 409;
    default:
      return 0;
  }
}

}  // namespace

int PushCheckStatus(const registry_logic::Error& error) {
  if (int status = DigestStatus(error.kind)) return status;
  if (error.kind == registry_logic::ErrorKind::kVersionAlreadyExist) return 400;
  if (error.kind == registry_logic::ErrorKind::kVersionUploadInProgress) return 429;
  return 500;
}

// A taken tag or an upload in progress has no case of its own here, so either gives 500.
int PushStatus(const registry_logic::Error& error) {
  if (int status = DigestStatus(error.kind)) return status;
  return 500;
}

}  // namespace http_interface
