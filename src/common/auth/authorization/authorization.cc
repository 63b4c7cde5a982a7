/*
 * Decides whether a request may reach its handler. The middleware wraps a handler with Check,
 * which reads the user attached by authentication and the route chosen by the router, so both must
 * have run before it.
 */
#include "common/auth/authorization/authorization.h"

#include "common/api/api.h"
#include "common/auth/refusals.h"
#include "common/auth/user.h"
#include "platform/router/router.h"

namespace authorization {

Authorizer::Authorizer(const permissions::Catalogue& catalogue,
                       permissions::GroupController& groups)
    : catalogue_(catalogue), groups_(groups) {}

std::optional<permissions::types::Permission> Authorizer::permissionFromRequest(
    const platform::http::Request& request) const {
  return catalogue_.ForRoute(platform::router::CurrentRoute(request));
}

bool Authorizer::Check(const platform::http::Request& request) const {
  auto user = auth::UserFromContext(request);
  if (!user) return false;
  if (user->IsSuperUser()) return true;
  auto permission = permissionFromRequest(request);
  if (!permission) return true;
  for (const auto& name : user->Groups) {
    // Groups are looked up on each request, so edits apply to the next one; a name without a group
    // is skipped.
    auto group = groups_.Get(name);
    if (group && group->HasPermission(*permission)) return true;
  }
  return false;
}

platform::http::Handler Authorizer::AuthorizationHandler(platform::http::Handler next) const {
  // The handler keeps this, so the authorizer must outlive it.
  return [this, next = std::move(next)](platform::http::ResponseWriter& w,
                                        platform::http::Request& r) {
    // Browsers send CORS preflights without credentials, so OPTIONS passes before any user is
    // required.
    if (r.method == "OPTIONS") {
      next(w, r);
      return;
    }
    if (!Check(r)) {
      auth::CountRefusal(auth::Refusal::kForbidden);
      api::WriteResponse(w, api::StandardResponse{"FAIL", "Unauthorized", std::nullopt}, 403);
      return;
    }
    next(w, r);
  };
}

platform::http::Middleware Authorizer::Middleware() const {
  return [this](platform::http::Handler next) { return AuthorizationHandler(std::move(next)); };
}

}  // namespace authorization
