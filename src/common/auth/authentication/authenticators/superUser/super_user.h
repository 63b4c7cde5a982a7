// The root-token method: HTTP basic credentials (or the cookie "basic")
// whose password is the root token. Only a bcrypt hash (cost 4) of the
// token is kept; the token itself is never logged, stored or echoed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/auth/authentication/authenticator/authenticator.h"

namespace superUser {

// Holds the bcrypt hash of the root token. Set during start-up, read by
// request threads afterwards without locks.
class TokenStore {
 public:
  // Refuses "Password is empty", "Password is too short" (under 10 bytes)
  // and "Password is too long" (over 72 bytes, which bcrypt would silently
  // cut). A hashing failure empties the store and is returned.
  std::optional<std::string> SetToken(std::string_view token);
  // True when `password` is the stored token (always false when none is).
  bool Matches(std::string_view password) const;
  bool Empty() const { return passwordHash_.empty(); }

 private:
  std::string passwordHash_;
};

// The process-wide store.
TokenStore& DefaultTokenStore();
// SetToken of the process-wide store.
std::optional<std::string> SetToken(std::string_view token);

class SuperUser : public authenticator::Authenticator {
 public:
  explicit SuperUser(const TokenStore& store = DefaultTokenStore()) : store_(store) {}
  authenticator::Outcome Authenticate(const platform::http::Request& request) const override;
  std::string GetName() const override { return "SuperUser"; }

 private:
  const TokenStore& store_;
};

// Adds the root-token method to `manager` (start-up does so first).
void Register(authenticator::Manager& manager);

}  // namespace superUser
