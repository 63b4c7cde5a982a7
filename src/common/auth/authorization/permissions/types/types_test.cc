/*
 * Checks the JSON form of groups and permissions, the matching of permission names, the inputs
 * DecodeGroup takes or refuses, and the names that can serve as a single path component. The
 * decoding and path name tests run through tables of cases and print the input with a failure, so
 * a broken case can be told from its neighbours.
 */
#include "common/auth/authorization/permissions/types/types.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace permissions::types {
namespace {

TEST(GroupTest, WritesNameThenPermissionsWithAbsentListAsNull) {
  EXPECT_EQ(platform::json::Write(ToJson(NewGroup("dev", std::vector<std::string>{"push_vm"}))),
            R"({"name":"dev","permissions":["push_vm"]})");
  EXPECT_EQ(platform::json::Write(ToJson(NewGroup("dev", std::vector<std::string>{}))),
            R"({"name":"dev","permissions":[]})");
  EXPECT_EQ(platform::json::Write(ToJson(NewGroup("a<b>&", std::nullopt))),
            R"({"name":"a\u003cb\u003e\u0026","permissions":null})");
  EXPECT_EQ(platform::json::Write(ToJson(NewPermission("push_vm", "/registry/vm", "POST"))),
            R"({"name":"push_vm"})");
}

TEST(GroupTest, PermissionNamesMatchExactly) {
  Group group = NewGroup("g", std::vector<std::string>{"push_vm", "view_prmission_groups"});
  // A different route and method still match, while a change of case or a trailing space in the
  // name does not.
  EXPECT_TRUE(group.HasPermission(NewPermission("push_vm", "/other", "GET")));
  EXPECT_FALSE(group.HasPermission(NewPermission("PUSH_VM", "/registry/vm", "POST")));
  EXPECT_FALSE(group.HasPermission(NewPermission("push_vm ", "/registry/vm", "POST")));
  EXPECT_FALSE(group.HasPermission(NewPermission("view_permission_groups", "", "")));
  EXPECT_TRUE(group.HasPermission(NewPermission("view_prmission_groups", "", "")));
  EXPECT_FALSE(NewGroup("g", std::nullopt).HasPermission(NewPermission("push_vm", "", "")));
  // Even an empty permission name finds nothing, as an empty list has no entry to equal it.
  EXPECT_FALSE(NewGroup("g", std::vector<std::string>{}).HasPermission(NewPermission("", "", "")));
}

TEST(DecodeGroupTest, AcceptedForms) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::vector<std::string>> permissions;
  };
  // The last case has the same key twice and spaces around the object: the second value, b, wins,
  // and the spaces do not count as trailing bytes.
  const Case cases[] = {
      {R"({"name":"dev","permissions":["a","b"]})", "dev", std::vector<std::string>{"a", "b"}},
      {R"({"NAME":"Dev","Permissions":[]})", "Dev", std::vector<std::string>{}},
      {R"({"name":"dev"})", "dev", std::nullopt},
      {R"({"name":"dev","permissions":null})", "dev", std::nullopt},
      {R"({"name":null,"other":{"x":1}})", "", std::nullopt},
      {R"({})", "", std::nullopt},
      {R"( {"name":"a","name":"b"} )", "b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeGroup(c.text);
    // The error is dereferenced only when the assertion fails, which is when it holds a text.
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << *decoded.error;
    EXPECT_EQ(decoded.value.Name, c.name) << c.text;
    EXPECT_EQ(decoded.value.Permissions, c.permissions) << c.text;
  }
}

TEST(DecodeGroupTest, RefusedForms) {
  const char* cases[] = {
      "",
      "not json",
      R"({"name":"dev")",
      R"({"name":"dev"} trailing)",
      R"(["dev"])",
      R"("dev")",
      R"(null)",
      R"({"name":5})",
      R"({"name":["dev"]})",
      R"({"name":"dev","permissions":"push_vm"})",
      R"({"name":"dev","permissions":[1]})",
      R"({"name":"dev","permissions":[null]})",
      R"({"name":"dev","permissions":{"push_vm":true}})",
  };
  for (const char* text : cases) {
    auto decoded = DecodeGroup(text);
    EXPECT_FALSE(decoded.ok()) << text;
    if (!decoded.ok()) EXPECT_FALSE(decoded.error->empty());
  }
}

TEST(GroupNameTest, OnlySinglePathComponents) {
  for (const char* name : {"dev", "a.b", "...", "-x", " a ", "Dev"}) {
    EXPECT_TRUE(IsSinglePathComponent(name)) << name;
  }
  // The last name is built with a length of 3 to keep its NUL; the bare literal would give "a",
  // which is accepted.
  for (std::string name :
       std::vector<std::string>{"", ".", "..", "a/b", "/", "../x", "x/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsSinglePathComponent(name)) << name;
  }
}

}  // namespace
}  // namespace permissions::types
