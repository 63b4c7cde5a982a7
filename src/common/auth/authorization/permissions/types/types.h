// The records of authorization: a permission (one per named route) and a
// permission group (a name and the permission names it grants).
#pragma once

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/result.h"

namespace permissions::types {

struct Permission {
  std::string Name;                           // the route's name; the only part written as JSON
  std::string Route;                          // the route's full path template
  std::string Method;                         // the route's first method
  std::map<std::string, std::string> Params;  // always empty
};

Permission NewPermission(std::string name, std::string route, std::string method);

// {"name":…}.
boost::json::value ToJson(const Permission& permission);

struct Group {
  std::string Name;
  // Absent (written as null) and empty (written as []) both grant nothing.
  std::optional<std::vector<std::string>> Permissions;

  // True when some entry equals the permission's name exactly.
  bool HasPermission(const Permission& permission) const;
};

Group NewGroup(std::string name, std::optional<std::vector<std::string>> permissions);

// {"name":…,"permissions":[…] or null}, in this order.
boost::json::value ToJson(const Group& group);

// A name usable as a group's directory: one path component (not empty, no
// "/", not "." or "..") and no NUL byte.
bool IsSinglePathComponent(std::string_view name);

// Reads a group from one JSON object. The keys "name" and "permissions" are
// matched without regard to letter case (the last of several wins), other
// keys are ignored; null stands for an empty name or absent permissions.
// Anything else (not JSON, trailing bytes, not an object, a name that is not
// a text, permissions that are not a list of texts) gives the reason.
utils::Result<Group, std::string> DecodeGroup(std::string_view text);

}  // namespace permissions::types
