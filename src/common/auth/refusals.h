// The count of requests the authentication and authorization middleware
// refused, by reason, in the process's metrics registry
// (kivo_auth_refusals_total{reason}).
#pragma once

namespace auth {

enum class Refusal {
  kNoCredentials,   // no method found a credential of its kind
  kBadCredentials,  // a credential was present and refused
  kExpired,         // a credential was refused because it had expired
  kNoMethod,        // authentication is on but no method is configured
  kForbidden,       // authenticated, but no group grants the route's permission
};

// Adds one refusal; takes no lock.
void CountRefusal(Refusal reason);

}  // namespace auth
