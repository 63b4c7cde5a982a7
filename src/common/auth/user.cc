/*
 * Makes the root user, writes users as JSON without the super flag, and keeps a user in the
 * request's context for later retrieval.
 */
#include "common/auth/user.h"

#include <any>
#include <utility>

namespace auth {

User NewSuperUser() { return User{"root", {}, true}; }

boost::json::value ToJson(const User& user) {
  boost::json::object object;
  object["name"] = user.Name;
  boost::json::array groups;
  for (const auto& group : user.Groups) groups.emplace_back(group);
  object["groups"] = std::move(groups);
  return object;
}

void ContextWithUser(platform::http::Request& request, User user) {
  request.context[kContextKeyUser] = std::move(user);
}

std::optional<User> UserFromContext(const platform::http::Request& request) {
  auto found = request.context.find(kContextKeyUser);
  if (found == request.context.end()) return std::nullopt;
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // such an entry counts as no user.
  const User* user = std::any_cast<User>(&found->second);
  if (user == nullptr) return std::nullopt;
  return *user;
}

}  // namespace auth
