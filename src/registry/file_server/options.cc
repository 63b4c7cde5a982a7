/*
 * Defines the files-dir option's storage and registers it with its default value.
 */
#include "registry/file_server/options.h"

namespace file_server {

flag::Setting<std::string> filesDirOption;

void RegisterOptions(flag::FlagSet& set) {
  set.StringVar(&filesDirOption, "files-dir", kDefaultFilesDir, "Dir to store files");
}

}  // namespace file_server
