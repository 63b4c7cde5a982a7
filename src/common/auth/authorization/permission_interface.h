// The permission-group admin API under "/admin": the permission catalogue,
// and reading, saving and deleting groups. Replies are the `api` envelope.
#pragma once

#include <cstddef>

#include "common/auth/authorization/permissions/catalogue.h"
#include "common/auth/authorization/permissions/group_controller.h"
#include "platform/http/http.h"
#include "platform/router/router.h"

namespace authorization {

// Request bodies of SetGroup larger than this are refused (400).
inline constexpr std::size_t kMaxGroupRequestBody = 1 << 20;

class PermissionInterface {
 public:
  // Both must outlive the routes registered by RegisterRoutes.
  PermissionInterface(const permissions::Catalogue& catalogue,
                      permissions::GroupController& controller);

  // Registers the admin routes on the "/admin" sub-router.
  void RegisterRoutes(platform::router::Router& adminRouter) const;

  void ListPermissions(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void GetGroups(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void SetGroup(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void DeleteGroup(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  const permissions::Catalogue& catalogue_;
  permissions::GroupController& controller_;
};

PermissionInterface NewPermissionsInterface(const permissions::Catalogue& catalogue,
                                            permissions::GroupController& controller);

}  // namespace authorization
