/*
 * Puts authentication in front of a handler: OPTIONS requests pass straight through, and others go
 * to the manager first. An accepted user is attached to the request before the next handler runs;
 * otherwise the outcome is sorted into a refusal reason, which is counted, and a fixed 401 is
 * written.
 */
#include "common/auth/authentication/auth_handler.h"

#include "common/api/api.h"
#include "common/auth/refusals.h"

namespace authentication {
namespace {

// Expiry is tested before the text, so one expired and one malformed credential together count as
// expired.
auth::Refusal RefusalOf(const authenticator::Outcome& outcome) {
  if (!outcome.error) return auth::Refusal::kBadCredentials;  // a method accepted no user
  if (outcome.error->kind == authenticator::ErrorKind::kConfiguration) {
    return auth::Refusal::kNoMethod;
  }
  if (outcome.error->expired) return auth::Refusal::kExpired;
  // No method collected an error: none found a credential of its kind.
  if (outcome.error->message.empty()) return auth::Refusal::kNoCredentials;
  return auth::Refusal::kBadCredentials;
}

}  // namespace

platform::http::Middleware AuthHandlerWith(const authenticator::Manager& manager) {
  return [&manager](platform::http::Handler next) -> platform::http::Handler {
    return [&manager, next = std::move(next)](platform::http::ResponseWriter& w,
                                              platform::http::Request& r) {
      // The comparison is exact, so "options" in lower case still needs a credential.
      if (r.method == "OPTIONS") {
        next(w, r);
        return;
      }
      authenticator::Outcome outcome = manager.Authenticate(r);
      if (outcome.ok && outcome.user && !outcome.error) {
        // This must come before next, which may read the user from the request; outcome.user is
        // moved from here.
        auth::ContextWithUser(r, std::move(*outcome.user));
        next(w, r);
        return;
      }
      auth::CountRefusal(RefusalOf(outcome));
      api::WriteResponse(w, api::StandardResponse{"FAIL", "Authentication Required", std::nullopt},
                         401);
    };
  };
}

platform::http::Handler AuthHandler(platform::http::Handler next) {
  return AuthHandlerWith(authenticator::GetInstance())(std::move(next));
}

}  // namespace authentication
