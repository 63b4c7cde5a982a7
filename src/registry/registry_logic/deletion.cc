#include "registry/registry_logic/deletion.h"

#include <glog/logging.h>

#include <algorithm>

#include "registry/registry_logic/templates.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/store_lock.h"

namespace registry_logic {

namespace sd = storage_driver;
using sd::StoreLock;

// Deletion and revert run under the exclusive store lock: collecting the
// references and removing files is then atomic with respect to an upload's
// "record name + existence test" (shared lock), to uploads starting and
// committing, and to regtool or another server process on the same store.
//
// Directories go before the shared files they list: a crash in between
// leaves unreferenced files (reclaimed by "regtool gc"), never a version
// whose files are gone.

std::pair<std::set<std::string>, std::set<std::string>> getReferencedFiles(
    const std::string& vm_id_ignore) {
  std::pair<std::set<std::string>, std::set<std::string>> refs;
  auto add = [&refs](const std::string& id, const std::string& version) {
    auto images = sd::GetVmDepFileNames(id, version, sd::kImagesList);
    refs.first.insert(images.value.begin(), images.value.end());
    auto states = sd::GetVmDepFileNames(id, version, sd::kStateFilesList);
    refs.second.insert(states.value.begin(), states.value.end());
  };
  for (const auto& id : sd::ListVmsDir()) {
    for (const auto& version : sd::ListVmVersions(id)) {
      // Temporary version directories count for every template: an upload
      // records names it skipped because the file existed.
      if (sd::IsUploadVersionName(version) || id != vm_id_ignore) add(id, version);
    }
  }
  return refs;
}

void deleteFiles(const std::set<std::string>& vm_files, const std::set<std::string>& ref_files,
                 const std::function<sd::MaybeError(const std::string&)>& delete_func) {
  for (const auto& name : vm_files) {
    if (ref_files.count(name)) continue;
    if (auto err = delete_func(name)) LOG(ERROR) << "Error deleting file: " << err->text;
  }
}

MaybeError DeleteVmAndFiles(const std::string& vm_id) {
  StoreLock lock(StoreLock::Mode::kExclusive);
  auto vm = getVm(vm_id);
  if (!vm) return VmNotFoundError(vm_id);
  auto [images, states] = vm->getFiles();
  auto [ref_images, ref_states] = getReferencedFiles(vm_id);
  size_cacher::SizeCacher::GetInstance().DeleteFromCache(vm_id, "");
  if (auto err = sd::DeleteVmDir(vm_id)) {
    // Versions may remain that list these files: keep them.
    return StorageError(*err);
  }
  sd::SyncDir(sd::GetBasePath() + "/" + sd::vmDirPath.Get());
  deleteFiles(images, ref_images, sd::DeleteImageFile);
  deleteFiles(states, ref_states, sd::DeleteStateFile);
  return std::nullopt;
}

MaybeError DeleteVersion(const std::string& vm_id, const std::string& tag_name,
                         std::int64_t version_num) {
  StoreLock lock(StoreLock::Mode::kExclusive);
  auto vm = getVm(vm_id);
  if (!vm) return VmNotFoundError(vm_id);
  // Checked again under the lock that InitVersion also takes: an upload that
  // started after the caller's own check would otherwise commit its number
  // above the versions removed here and leave a gap in the numbering.
  if (vm->HasVersionUploadInProgress(kUploadHeartBeat)) {
    return VersionUploadInProgressError(vm_id);
  }
  LOG(INFO) << "vm: " << vm_id;
  if (!tag_name.empty() && !vm->hasTag(tag_name)) {
    LOG(INFO) << "No such tag: " << tag_name;
    return VMVersionDoesNotExist(vm_id, tag_name, std::nullopt);
  }
  if (version_num >= 0 && !vm->hasVersionNum(version_num)) {
    LOG(INFO) << "No such version: " << version_num;
    return VMVersionDoesNotExist(vm_id, std::nullopt, version_num);
  }
  std::optional<std::int64_t> number;
  if (version_num >= 0) number = version_num;
  const VmVersion* chosen = vm->chooseVersionOrLatest(tag_name, number);
  if (chosen == nullptr) return NoVmVersionsError(vm_id);

  std::int64_t cut = std::max<std::int64_t>(chosen->Number, 0);
  std::vector<VmVersion> removed, kept;
  for (const auto& version : vm->Versions) {
    (version.Number >= cut ? removed : kept).push_back(version);
  }
  std::set<std::string> removed_images, removed_states;
  for (const auto& version : removed) {
    removed_images.insert(version.Images.begin(), version.Images.end());
    removed_states.insert(version.StateFiles.begin(), version.StateFiles.end());
  }
  VM remaining;
  remaining.Versions = kept;
  auto [ref_images, ref_states] = getReferencedFiles(vm_id);
  auto [kept_images, kept_states] = remaining.getFiles();
  ref_images.insert(kept_images.begin(), kept_images.end());
  ref_states.insert(kept_states.begin(), kept_states.end());

  // Highest first, so an interruption never leaves a gap in the numbering.
  auto& cache = size_cacher::SizeCacher::GetInstance();
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    const std::string name = std::to_string(it->Number);
    sd::DeleteVersionDir(vm_id, name);
    cache.DeleteFromCache(vm_id, name);
    cache.DeleteFromCache(vm_id, "");
  }
  sd::SyncDir(sd::VmDirFullPath(vm_id));
  sd::WriteSizeToFile(vm_id, "");
  deleteFiles(removed_images, ref_images, sd::DeleteImageFile);
  deleteFiles(removed_states, ref_states, sd::DeleteStateFile);
  return std::nullopt;
}

}  // namespace registry_logic
