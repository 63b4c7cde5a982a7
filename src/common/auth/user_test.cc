/*
 * Checks the root user, the JSON form of users, and the storing and fetching of a user in a
 * request's context.
 */
#include "common/auth/user.h"

#include <gtest/gtest.h>

#include <string>

namespace auth {
namespace {

TEST(UserTest, RootPrincipalAndExternalForm) {
  User root = NewSuperUser();
  EXPECT_TRUE(root.IsSuperUser());
  EXPECT_EQ(boost::json::serialize(ToJson(root)), R"({"name":"root","groups":[]})");
  User plain{"ann", {"ops", "dev"}, false};
  EXPECT_EQ(boost::json::serialize(ToJson(plain)), R"({"name":"ann","groups":["ops","dev"]})");
}

TEST(UserTest, ContextCarriesOnlyAUserUnderItsKey) {
  platform::http::Request request;
  EXPECT_FALSE(UserFromContext(request).has_value());
  // Neither entry may pass for a user: the first has another key, the second the right key but a
  // string as its value. ContextWithUser then replaces that string.
  request.context["user"] = std::string("not a principal");
  request.context[kContextKeyUser] = std::string("wrong type");
  EXPECT_FALSE(UserFromContext(request).has_value());
  ContextWithUser(request, User{"ann", {"ops"}, false});
  auto user = UserFromContext(request);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Name, "ann");
  EXPECT_FALSE(user->IsSuperUser());
}

}  // namespace
}  // namespace auth
