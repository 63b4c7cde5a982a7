// The file service's option.
#pragma once

#include <string>

#include "common/utils/flag/flag.h"

namespace file_server {

inline constexpr char kDefaultFilesDir[] = "/files";

// Option files-dir: the files directory relative to the base path.
extern flag::Setting<std::string> filesDirOption;

// Adds files-dir to `set`.
void RegisterOptions(flag::FlagSet& set);

}  // namespace file_server
