// The errors of the permission-group controller.
#pragma once

#include <string>

namespace permissions {

enum class ErrorKind {
  kPermissions,  // invalid group input (a name refused before any storage)
  kStorage,      // the group store failed
};

struct Error {
  ErrorKind kind;
  std::string message;

  bool IsPermissionsError() const { return kind == ErrorKind::kPermissions; }
};

inline Error PermissionsError(std::string message) {
  return Error{ErrorKind::kPermissions, std::move(message)};
}

}  // namespace permissions
