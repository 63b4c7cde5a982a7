// The principal of one request and how it travels with the request.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace auth {

struct User {
  std::string Name;
  // Names of the permission groups the principal belongs to.
  std::vector<std::string> Groups;
  // True only for the root principal; never part of any external form.
  bool isSuper = false;

  bool IsSuperUser() const { return isSuper; }
};

// The root principal: "root", no groups, super.
User NewSuperUser();

// {"name":…,"groups":[…]} (groups written as [] when empty).
boost::json::value ToJson(const User& user);

// The request context key the user is attached under; its printable form is
// "context:user".
inline constexpr const char* kContextKeyUser = "context:user";

// Attaches `user` to the request for the handlers after the current one.
void ContextWithUser(platform::http::Request& request, User user);
// The attached user, or nothing when no user is attached.
std::optional<User> UserFromContext(const platform::http::Request& request);

}  // namespace auth
