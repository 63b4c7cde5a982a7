// The request check: may the request's principal use the route that serves
// the request. A route's permission is its name; principals get permissions
// through their groups (names compared without regard to letter case,
// permission names exactly).
#pragma once

#include <optional>

#include "common/auth/authorization/permissions/catalogue.h"
#include "common/auth/authorization/permissions/group_controller.h"
#include "platform/http/http.h"

namespace authorization {

class Authorizer {
 public:
  // Both must outlive the authorizer and every handler it made.
  Authorizer(const permissions::Catalogue& catalogue, permissions::GroupController& groups);

  // True when the principal attached to the request may use its route: a
  // super user always; anyone on a route without a permission; otherwise a
  // user with a group that grants the route's permission. No principal:
  // false.
  bool Check(const platform::http::Request& request) const;

  // The permission that governs the request: that of the route serving it.
  std::optional<permissions::types::Permission> permissionFromRequest(
      const platform::http::Request& request) const;

  // Middleware for the chain after authentication: OPTIONS requests pass;
  // a refused request gets 403 {"status":"FAIL","message":"Unauthorized"}.
  platform::http::Handler AuthorizationHandler(platform::http::Handler next) const;
  // AuthorizationHandler as a chain function.
  platform::http::Middleware Middleware() const;

 private:
  const permissions::Catalogue& catalogue_;
  permissions::GroupController& groups_;
};

}  // namespace authorization
