/*
 * Answers lookups over a template that is already loaded and turns the records into JSON. The
 * lookups scan the version list in memory and touch no files. The upload check is the exception:
 * it lists the template's version directories in the store, takes the last name, and passes it on
 * to be judged by file times. The JSON builders nest, a template's object holding its versions'
 * objects.
 */
#include "registry/registry_logic/records.h"

#include <glog/logging.h>

#include "registry/registry_logic/fresh_lookups.h"
#include "registry/registry_logic/internal.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

namespace sd = storage_driver;

// The sets are sorted copies without duplicates, so they stay valid after the version is gone.
std::pair<std::set<std::string>, std::set<std::string>> VmVersion::GetVersionFiles() const {
  return {std::set<std::string>(Images.begin(), Images.end()),
          std::set<std::string>(StateFiles.begin(), StateFiles.end())};
}

// A tag or number that matches nothing is no failure: the search falls through. With versions 0, 1
// and 2, an unknown tag with number 1 gives version 1, and with number 7 gives version 2. A caller
// that needs an exact match has to test for it first. The pointer refers into Versions and dies
// when that vector is changed.
const VmVersion* VM::chooseVersionOrLatest(const std::optional<std::string>& tag_name,
                                           const std::optional<std::int64_t>& version_num) const {
  if (Versions.empty()) return nullptr;
  if (tag_name && !tag_name->empty()) {
    for (const auto& version : Versions) {
      if (version.Tag == *tag_name) return &version;
    }
  }
  if (version_num) {
    for (const auto& version : Versions) {
      if (version.Number == *version_num) return &version;
    }
  }
  // Being the latest rests on Versions being in ascending order.
  return &Versions.back();
}

bool VM::hasVersionNum(std::int64_t version_num) const {
  for (const auto& version : Versions) {
    if (version.Number == version_num) return true;
  }
  return false;
}

// An empty tag matches nothing, although an untagged version holds an empty Tag itself.
bool VM::hasTag(const std::string& tag) const {
  if (Versions.empty() || tag.empty()) return false;
  for (const auto& version : Versions) {
    if (version.Tag == tag) {
      LOG(INFO) << "Tag: " << tag << " version tag:" << version.Tag;
      return true;
    }
  }
  return false;
}

bool VM::isTagExists(const std::string& tag_name) const {
  if (tag_name.empty()) return false;
  for (const auto& version : Versions) {
    if (version.Tag == tag_name) return true;
  }
  return false;
}

// A file listed by several versions appears once in the result.
std::pair<std::set<std::string>, std::set<std::string>> VM::getFiles() const {
  std::pair<std::set<std::string>, std::set<std::string>> files;
  for (const auto& version : Versions) {
    files.first.insert(version.Images.begin(), version.Images.end());
    files.second.insert(version.StateFiles.begin(), version.StateFiles.end());
  }
  return files;
}

bool VM::HasVersionUploadInProgress(std::chrono::nanoseconds period) const {
  auto versions = sd::ListVmVersions(Id);
  if (versions.empty()) return false;
  const std::string& latest = versions.back();
  LOG(INFO) << "latest version string: " << latest;
  // Only the last name counts: 0, 1, 2.upload goes on to the age check, while a list ending in a
  // complete version means no upload.
  if (!sd::HasUploadSuffix(latest)) return false;
  return UploadDirIsAlive(Id, latest, period);
}

// Alive while its heartbeat is younger than twice the period. A directory
// without a progress file (a crash between creating the two) is judged by its
// own modification time, so it turns stale like any abandoned upload instead
// of blocking the template for ever. Both times are read through a fresh
// descriptor and compared with the file system's own clock, never the local
// one: hosts sharing the store need not agree on the time. When a time
// cannot be read the upload counts as alive (nothing is taken over).
bool UploadDirIsAlive(const std::string& vm_id, const std::string& upload_dir,
                      std::chrono::nanoseconds period) {
  // Both names become parts of a path, so anything but a single component is turned away before a
  // path is built.
  if (!sd::IsSingleComponent(vm_id) || !sd::IsSingleComponent(upload_dir)) return false;
  auto heartbeat = FreshModTime(sd::progressFilePath(vm_id, upload_dir));
  if (!heartbeat.ok()) {
    // Only a missing file leads on to the directory's time; any other error says nothing about
    // age.
    if (!heartbeat.error->NotExist()) {
      LOG(ERROR) << heartbeat.error->text;
      return true;
    }
    LOG(INFO) << "Progress file does not exist";
    heartbeat = FreshModTime(sd::VersionDirFullPath(vm_id, upload_dir));
    if (!heartbeat.ok()) return !heartbeat.error->NotExist();  // gone: nothing in progress
  }
  auto now = FileSystemNow();
  if (!now.ok()) {
    LOG(ERROR) << "reading the store's clock: " << now.error->text;
    return true;
  }
  // With a period of 5 s the limit is 10 s: a heartbeat 9 s or exactly 10 s old is alive, one 11 s
  // old is stale. A heartbeat later than the clock also counts as alive.
  return now.value <=
         heartbeat.value +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(2 * period);
}

namespace {

boost::json::value StringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  boost::json::array array;
  for (const auto& item : list) array.emplace_back(item);
  return array;
}

// An empty map gives an empty object, not null as for the lists.
boost::json::object FlagMap(const std::map<std::string, bool>& map) {
  boost::json::object object;
  for (const auto& [name, held] : map) object[name] = held;
  return object;
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these assignments is the key order in
// the reply.
boost::json::value ToJson(const VmVersion& version) {
  boost::json::object object;
  object["number"] = version.Number;
  object["tag"] = version.Tag;
  object["config_file"] = version.ConfigFile;
  object["nvram"] = version.NvRamFile;
  object["images"] = StringListOrNull(version.Images);
  object["state_files"] = StringListOrNull(version.StateFiles);
  object["description"] = version.Description;
  object["state_file"] = version.StateFile;
  object["size"] = version.Size;
  return object;
}

boost::json::value ToJson(const VM& vm) {
  boost::json::object object;
  object["id"] = vm.Id;
  object["name"] = vm.Name;
  if (vm.Versions.empty()) {
    object["versions"] = nullptr;
  } else {
    boost::json::array versions;
    for (const auto& version : vm.Versions) versions.push_back(ToJson(version));
    object["versions"] = std::move(versions);
  }
  object["size"] = vm.Size;
  return object;
}

boost::json::value ToJson(const VMListItem& item) {
  boost::json::object object;
  object["id"] = item.Id;
  object["name"] = item.Name;
  object["size"] = item.Size;
  return object;
}

boost::json::value ToJson(const VersionCreationResponse& response) {
  boost::json::object object;
  object["images"] = FlagMap(response.Images);
  object["state_files"] = FlagMap(response.StateFiles);
  return object;
}

// The id is itself the key: id a with name alpha gives {"a":"alpha"}. One object per row keeps the
// list's order.
boost::json::value IdsAndNamesJson(const std::vector<VMListItem>& list) {
  boost::json::array array;
  array.reserve(list.size());
  for (const auto& item : list) array.push_back(boost::json::object{{item.Id, item.Name}});
  return array;
}

// An empty list gives an empty array, not null.
boost::json::value ToJson(const std::vector<VMListItem>& list) {
  boost::json::array array;
  for (const auto& item : list) array.push_back(ToJson(item));
  return array;
}

}  // namespace registry_logic
