// Start-up wiring of the configuration API and of authorization: the
// permission-group store and controller, the admin API, the permission
// catalogue and the authorization middleware. What these functions make
// lives as long as the process.
#pragma once

#include <optional>
#include <string>

#include "common/auth/authentication/auth_config.h"
#include "platform/http/http.h"
#include "platform/router/router.h"

namespace registrymain {

// The groups directory: "groups" under the option base-path.
std::string GroupsDirectory();

// Registers the configuration API on `configRouter`, publishing `config`
// (which must outlive the routes) and the server's features.
void RegisterConfigurationApi(platform::router::Router& configRouter,
                              const authentication::AuthConfig& config);

// With enable-auth: makes the group store and controller on
// GroupsDirectory() and registers the admin API on `adminRouter`.
void RegisterPermissionGroups(platform::router::Router& adminRouter);

// With enable-auth, after every route is registered: builds the permission
// catalogue from `router` (its sub-routers included). Returns the
// authorization middleware, to follow authentication in the chain, when
// enable-authorization is on as well; nothing otherwise. Call after
// RegisterPermissionGroups.
std::optional<platform::http::Middleware> BuildAuthorization(platform::router::Router& router);

}  // namespace registrymain
