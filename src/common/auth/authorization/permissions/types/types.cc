/*
 * Builds permission and group records, turns them into JSON and reads groups back from JSON text.
 * DecodeGroup returns either the finished group or a reason, so a failure midway hands out no
 * half-read group. ToJson and DecodeGroup keep an absent permission list apart from an empty one,
 * though HasPermission answers false for both.
 */
#include "common/auth/authorization/permissions/types/types.h"

#include <utility>

#include "platform/http/http.h"

namespace permissions::types {

Permission NewPermission(std::string name, std::string route, std::string method) {
  return Permission{std::move(name), std::move(route), std::move(method), {}};
}

boost::json::value ToJson(const Permission& permission) {
  return boost::json::object{{"name", permission.Name}};
}

// Compares the permission's Name alone, by a linear scan; its Route and Method play no part.
bool Group::HasPermission(const Permission& permission) const {
  if (!Permissions) return false;
  for (const auto& name : *Permissions) {
    if (name == permission.Name) return true;
  }
  return false;
}

Group NewGroup(std::string name, std::optional<std::vector<std::string>> permissions) {
  return Group{std::move(name), std::move(permissions)};
}

boost::json::value ToJson(const Group& group) {
  boost::json::object object;
  object["name"] = group.Name;
  if (group.Permissions) {
    boost::json::array list;
    for (const auto& name : *group.Permissions) list.emplace_back(name);
    object["permissions"] = std::move(list);
  } else {
    object["permissions"] = nullptr;
  }
  return object;
}

bool IsSinglePathComponent(std::string_view name) {
  // The view is given its length of 2 because a plain "/\0" literal would end at the NUL, and the
  // search would then look for the slash alone.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

utils::Result<Group, std::string> DecodeGroup(std::string_view text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) return {{}, "invalid JSON: " + error.message()};
  if (!value.is_object()) return {{}, "a group must be a JSON object"};
  Group group;
  for (const auto& [key, member] : value.as_object()) {
    if (platform::http::EqualsIgnoreCase(key, "name")) {
      if (member.is_null()) {
        group.Name.clear();
      } else if (member.is_string()) {
        group.Name = std::string(member.as_string());
      } else {
        return {{}, "\"name\" must be a string"};
      }
    } else if (platform::http::EqualsIgnoreCase(key, "permissions")) {
      if (member.is_null()) {
        group.Permissions.reset();
        continue;
      }
      if (!member.is_array()) return {{}, "\"permissions\" must be a list of strings"};
      std::vector<std::string> names;
      for (const auto& entry : member.as_array()) {
        if (!entry.is_string()) return {{}, "\"permissions\" must be a list of strings"};
        names.emplace_back(entry.as_string());
      }
      // The list is collected in full and then replaces the old one, so "permissions":["a"]
      // followed by "Permissions":["b"] leaves b alone, not a and b.
      group.Permissions = std::move(names);
    }
  }
  return {std::move(group), std::nullopt};
}

}  // namespace permissions::types
