#include "common/auth/authentication/auth_handler.h"

#include "common/api/api.h"

namespace authentication {

platform::http::Middleware AuthHandlerWith(const authenticator::Manager& manager) {
  return [&manager](platform::http::Handler next) -> platform::http::Handler {
    return [&manager, next = std::move(next)](platform::http::ResponseWriter& w,
                                              platform::http::Request& r) {
      if (r.method == "OPTIONS") {
        next(w, r);
        return;
      }
      authenticator::Outcome outcome = manager.Authenticate(r);
      if (outcome.ok && outcome.user && !outcome.error) {
        auth::ContextWithUser(r, std::move(*outcome.user));
        next(w, r);
        return;
      }
      api::WriteResponse(w, api::StandardResponse{"FAIL", "Authentication Required", std::nullopt},
                         401);
    };
  };
}

platform::http::Handler AuthHandler(platform::http::Handler next) {
  return AuthHandlerWith(authenticator::GetInstance())(std::move(next));
}

}  // namespace authentication
