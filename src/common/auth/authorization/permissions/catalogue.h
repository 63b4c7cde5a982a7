// The permission catalogue: one permission per named route of a router, in
// the order of the router's walk (a sub-router's routes right after the
// route that holds it). Built once during start-up, read without locks
// afterwards.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "common/auth/authorization/permissions/types/types.h"
#include "platform/router/router.h"

namespace permissions {

class Catalogue {
 public:
  // Appends an entry for every named route with a method restriction that
  // `router` (with its sub-routers) holds now. Routes without methods are
  // skipped; a route with methods but an empty path ends the walk.
  void RegisterPermissions(platform::router::Router& router);

  const std::vector<types::Permission>& Permissions() const { return permissions_; }

  // The permission that governs requests served by `route`: its catalogue
  // entry; for a named route added after the catalogue was built, a
  // permission made from it in the same way, so it is never left unchecked.
  // Nothing for an unnamed route or none.
  std::optional<types::Permission> ForRoute(const platform::router::Route* route) const;

 private:
  std::vector<types::Permission> permissions_;
  std::map<const platform::router::Route*, std::size_t> by_route_;
};

}  // namespace permissions
