// Listing the store's directories. The list* forms never fail: an
// unreadable directory lists empty. The Read* forms return the complete
// listing or an error; whatever decides that a shared file is unreferenced
// must use them.
#pragma once

#include <string>
#include <vector>

#include "registry/storage_driver/store_error.h"

namespace storage_driver {

// Entries of basePath/dir sorted byte-wise, without dot-names, "size" and
// "tmpsize_*"; with only_dirs, directories only.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool only_dirs);
std::vector<std::string> listDir(const std::string& dir, bool only_dirs);
Result<std::vector<std::string>> ReadVmsDir();
std::vector<std::string> ListVmsDir();
Result<std::vector<std::string>> ReadVmVersions(const std::string& id);
// The version directories of a template (complete ones ascending by number,
// then temporary ones). Entries that are neither "N" nor "N.upload"
// directories are stray and left out, so no read or version count sees them.
std::vector<std::string> ListVmVersions(const std::string& id);
std::vector<std::string> ListVersionVmFiles(const std::string& id, const std::string& version);
// Integer names before others; integers by value.
bool ByIntValue(const std::string& a, const std::string& b);

}  // namespace storage_driver
