// How the listing (FlagSet::PrintDefaults) and the manual pages show one
// option: the name of its value, its usage text and its default.
#pragma once

#include <optional>
#include <string>

#include "common/utils/flag/flag_set.h"

namespace flag {

struct FlagDescription {
  // A back-quoted word of the usage ("path to the `file`" gives "file"), else
  // the kind's type word in parentheses ("(string)"); empty for booleans.
  std::string value_name;
  // The usage with the back-quotes of that word removed.
  std::string usage;
  // The default as registered, unless it is the kind's zero value (empty,
  // "0", "false", "0s").
  std::optional<std::string> default_text;
};

FlagDescription Describe(const Flag& flag);

}  // namespace flag
