/*
 * Reads one directory through Calls(), drops the store's own names and sorts the rest, then
 * narrows that listing for templates and their versions. ReadDirNames does the work. The Read
 * forms pass its error on, while the list forms keep only the value, so their callers cannot tell
 * a failed read from an empty directory.
 */
#include "registry/storage_driver/store_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

using internal::FullPath;
using internal::Join;
using internal::NoSuchFile;
using internal::ParseInteger;

Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool only_dirs) {
  std::vector<std::string> names;
  std::string full = FullPath(dir);
  std::vector<SystemCalls::DirEntry> entries;
  if (Calls().ReadDir(full.c_str(), entries) != 0) {
    return {std::move(names), SystemError(errno, "readdir", full)};
  }
  for (auto& entry : entries) {
    std::string_view name = entry.name;
    // substr clamps its length, so a name shorter than the prefix is compared whole and does not
    // match.
    if (name.empty() || name[0] == '.' || name == kSizeFile ||
        name.substr(0, std::strlen(kTmpSizePrefix)) == kTmpSizePrefix) {
      continue;
    }
    if (only_dirs && !entry.is_dir) continue;
    // `name` views this string, so it must not be used after the move.
    names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), std::nullopt};
}

std::vector<std::string> listDir(const std::string& dir, bool only_dirs) {
  return ReadDirNames(dir, only_dirs).value;
}

Result<std::vector<std::string>> ReadVmsDir() { return ReadDirNames(vmDirPath.Get(), true); }

std::vector<std::string> ListVmsDir() { return ReadVmsDir().value; }

// Names that do not parse are equal to each other and come after those that do: "10", "2.upload",
// "9" sorts to "9", "10", "2.upload".
bool ByIntValue(const std::string& a, const std::string& b) {
  auto va = ParseInteger(a);
  if (!va) return false;
  auto vb = ParseInteger(b);
  if (!vb) return true;
  return *va < *vb;
}

Result<std::vector<std::string>> ReadVmVersions(const std::string& id) {
  if (!IsSingleComponent(id)) return {{}, NoSuchFile()};
  auto names = ReadDirNames(Join(vmDirPath.Get(), id), true);
  // After a failed read the value is empty, so filtering and sorting do nothing and the error
  // passes through.
  std::erase_if(names.value,
                [](const std::string& n) { return !IsVersionName(n) && !IsUploadVersionName(n); });
  // Stable, so temporary directories keep byte order among themselves.
  std::stable_sort(names.value.begin(), names.value.end(), ByIntValue);
  return names;
}

std::vector<std::string> ListVmVersions(const std::string& id) {
  if (!IsSingleComponent(id)) return {};
  return ReadVmVersions(id).value;
}

std::vector<std::string> ListVersionVmFiles(const std::string& id, const std::string& version) {
  if (!IsSingleComponent(id) || !IsSingleComponent(version)) return {};
  return listDir(Join(vmDirPath.Get(), id + "/" + version), false);
}

}  // namespace storage_driver
