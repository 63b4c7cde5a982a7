#include "registry/registry_logic/deletion.h"

#include <glog/logging.h>

#include <algorithm>

#include "registry/registry_logic/templates.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/store_changes.h"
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

namespace {

// Tells every process on the store that the template changed; called once
// its directories changed (also in part), under the exclusive lock.
void RecordChange(const std::string& vm_id) {
  if (auto err = sd::RecordStoreChange(vm_id)) {
    LOG(ERROR) << "could not record the change of " << vm_id << ": " << err->text
               << "; other servers notice it later";
  }
}

}  // namespace

sd::Result<ReferencedFiles> getReferencedFiles(const std::string& vm_id_ignore,
                                               std::int64_t keep_below) {
  sd::Result<ReferencedFiles> refs;
  auto add = [&refs](const std::string& id, const std::string& version) -> sd::MaybeError {
    for (auto [list, into] : {std::pair{sd::kImagesList, &refs.value.first},
                              std::pair{sd::kStateFilesList, &refs.value.second}}) {
      auto names = sd::GetVmDepFileNames(id, version, list);
      // A missing list names nothing; any other failure may hide a name.
      if (!names.ok() && !names.error->NotExist()) return names.error;
      into->insert(names.value.begin(), names.value.end());
    }
    return std::nullopt;
  };
  auto ids = sd::ReadVmsDir();
  if (!ids.ok()) return {{}, ids.error};
  for (const auto& id : ids.value) {
    auto versions = sd::ReadVmVersions(id);
    if (!versions.ok()) {
      // Removed meanwhile (not under our lock: regtool without one).
      if (versions.error->NotExist()) continue;
      return {{}, versions.error};
    }
    for (const auto& version : versions.value) {
      // Temporary version directories count for every template: an upload
      // records names it skipped because the file existed.
      bool counts = sd::IsUploadVersionName(version) || id != vm_id_ignore;
      if (!counts) {
        auto number = sd::ParseVersionName(version);
        counts = number && *number < keep_below;
      }
      if (!counts) continue;
      if (auto err = add(id, version)) return {{}, err};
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
  // Without the lock an upload could record a name this removes.
  if (!lock.held()) return StorageError(*lock.error());
  auto vm = getVm(vm_id);
  if (!vm) return VmNotFoundError(vm_id);
  auto [images, states] = vm->getFiles();
  // Nothing is removed unless every other list was read whole: a list read
  // in part would make a file it names look unreferenced.
  auto refs = getReferencedFiles(vm_id, 0);
  if (!refs.ok()) {
    LOG(ERROR) << "cannot delete " << vm_id
               << ": reading the dependency lists: " << refs.error->text;
    return StorageError(*refs.error);
  }
  size_cacher::SizeCacher::GetInstance().DeleteFromCache(vm_id, "");
  auto removed = sd::DeleteVmDir(vm_id);
  RecordChange(vm_id);
  if (auto err = removed) {
    // Versions may remain that list these files: keep them.
    LOG(ERROR) << "cannot delete " << vm_id << ": " << err->text << "; shared files kept";
    return StorageError(*err);
  }
  if (auto err = sd::SyncDir(sd::GetBasePath() + "/" + sd::vmDirPath.Get())) {
    LOG(ERROR) << err->text;
  }
  deleteFiles(images, refs.value.first, sd::DeleteImageFile);
  deleteFiles(states, refs.value.second, sd::DeleteStateFile);
  return std::nullopt;
}

MaybeError DeleteVersion(const std::string& vm_id, const std::string& tag_name,
                         std::int64_t version_num) {
  StoreLock lock(StoreLock::Mode::kExclusive);
  // Without the lock an upload could record a name this removes.
  if (!lock.held()) return StorageError(*lock.error());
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
  std::set<std::string> removed_images, removed_states;
  std::vector<std::int64_t> removed;
  for (const auto& version : vm->Versions) {
    if (version.Number < cut) continue;
    removed.push_back(version.Number);
    removed_images.insert(version.Images.begin(), version.Images.end());
    removed_states.insert(version.StateFiles.begin(), version.StateFiles.end());
  }
  // The kept versions of this template are read from disk again, checked:
  // the assembly above degrades an unreadable list to an empty one.
  auto refs = getReferencedFiles(vm_id, cut);
  if (!refs.ok()) {
    LOG(ERROR) << "cannot revert " << vm_id
               << ": reading the dependency lists: " << refs.error->text;
    return StorageError(*refs.error);
  }

  // The template's size file goes first: a crash part-way then leaves a size
  // to be computed, never one that counts removed versions.
  auto& cache = size_cacher::SizeCacher::GetInstance();
  if (auto err = sd::RemoveSizeFile(vm_id, "")) LOG(ERROR) << err->text;
  // Highest first, so an interruption never leaves a gap in the numbering.
  sd::MaybeError failed;
  for (auto it = removed.rbegin(); it != removed.rend() && !failed; ++it) {
    const std::string name = std::to_string(*it);
    failed = sd::DeleteVmDirWithVersion(vm_id, name);
    cache.DeleteFromCache(vm_id, name);
    cache.DeleteFromCache(vm_id, "");
  }
  if (!failed) failed = sd::SyncDir(sd::VmDirFullPath(vm_id));
  if (auto err = sd::WriteSizeToFile(vm_id, "")) LOG(ERROR) << err->text;
  RecordChange(vm_id);
  if (failed) {
    // A version directory may remain in part, its lists with it: keep every
    // shared file (regtool gc reclaims what is unreferenced).
    LOG(ERROR) << "revert of " << vm_id << " incomplete: " << failed->text << "; shared files kept";
    return StorageError(*failed);
  }
  deleteFiles(removed_images, refs.value.first, sd::DeleteImageFile);
  deleteFiles(removed_states, refs.value.second, sd::DeleteStateFile);
  return std::nullopt;
}

}  // namespace registry_logic
