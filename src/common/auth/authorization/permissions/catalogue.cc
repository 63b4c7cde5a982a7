/*
 * Turns a router's named routes into a list of permissions and finds the one that governs a route
 * by the route's address, so the routes must stay where they are while the catalogue is used.
 */
#include "common/auth/authorization/permissions/catalogue.h"

namespace permissions {
namespace {

types::Permission FromRoute(const platform::router::Route& route) {
  return types::NewPermission(route.GetName(), route.GetPathTemplate(), route.GetMethods().front());
}

}  // namespace

void Catalogue::RegisterPermissions(platform::router::Router& router) {
  bool ended = false;
  router.Walk([&](platform::router::Route& route) {
    if (ended || route.GetMethods().empty()) return;
    if (route.GetPathTemplate().empty()) {
      // The callback cannot stop the walk, so the flag makes it ignore the remaining routes.
      ended = true;
      return;
    }
    if (route.GetName().empty()) return;
    // The index is taken before push_back, so it is the new entry's position.
    by_route_[&route] = permissions_.size();
    permissions_.push_back(FromRoute(route));
  });
}

std::optional<types::Permission> Catalogue::ForRoute(const platform::router::Route* route) const {
  if (route == nullptr || route->GetName().empty()) return std::nullopt;
  auto found = by_route_.find(route);
  if (found != by_route_.end()) return permissions_[found->second];
  // front() on an empty method list would be undefined.
  if (route->GetMethods().empty())
    return types::NewPermission(route->GetName(), route->GetPathTemplate(), "");
  return FromRoute(*route);
}

}  // namespace permissions
