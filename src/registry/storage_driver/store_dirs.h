// Template and version directories: creating, renaming, removing, syncing,
// and the remainders of removals cut short.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/storage_driver/store_error.h"

namespace storage_driver {

MaybeError CreateVmDir(const std::string& id);
MaybeError createDir(const std::string& name, const std::string& dir_setting);
// Creates vmDirPath/id/version, failing with EEXIST when it already exists.
MaybeError CreateVersionDirExclusive(const std::string& id, const std::string& version);
// Renames vmDirPath/id/from to vmDirPath/id/to.
MaybeError RenameVersionDirChecked(const std::string& id, const std::string& from,
                                   const std::string& to);
MaybeError DeleteVmDirWithVersion(const std::string& id, const std::string& version);
MaybeError DeleteVmDir(const std::string& id);
// fsyncs a directory of the store so renames and creations in it persist.
MaybeError SyncDir(const std::string& full_path);
// Removals take their directory out of view first, under a hidden name
// ".<name>.removing-XXXXX" beside it; one cut short (a crash, an I/O error)
// leaves that remainder. These find them (relative to the template
// directory: ".<id>.removing-…" or "<id>/.<N>.removing-…") and remove one.
bool IsRemovalRemainder(std::string_view name);
Result<std::vector<std::string>> ReadRemovalRemainders();
MaybeError DeleteRemovalRemainder(const std::string& rel);

}  // namespace storage_driver
