#include "registry/registry_logic/version_builder.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "registry/registry_logic/fresh_lookups.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/templates.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/system_calls.h"

namespace registry_logic {

namespace sd = storage_driver;
using sd::StoreLock;

namespace {

// Names a VM file part may not take: the version's own bookkeeping files,
// which a part of that name would overwrite.
bool IsReservedVmFileName(const std::string& name) {
  return name[0] == '.' || name == sd::kTagFile || name == sd::kImagesList ||
         name == sd::kStateFilesList || name == sd::kSizeFile ||
         name.rfind(sd::kTmpSizePrefix, 0) == 0;
}

// A shared file name ending in ".upload" would collide with the temporary
// name of another file being received.
bool IsAcceptableSharedName(const std::string& name) {
  return sd::IsSingleComponent(name) && !sd::HasUploadSuffix(name);
}

// Local time as "2006-01-02 15:04:05 -0700 MST", for log lines.
std::string FormatLocalTime(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(seconds);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, n);
}

std::string SharedDirFullPath(const std::string& dir_setting) {
  return sd::GetBasePath() + "/" + dir_setting;
}

bool IsReprDigestField(const std::string& name) {
  constexpr std::string_view kField = "repr-digest";
  return name.size() == kField.size() &&
         std::equal(name.begin(), name.end(), kField.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Whether the digest the store records for dir_setting/name differs from a
// stated one. A missing record is no difference; an unreadable one is an
// error.
sd::Result<bool> RecordedDiffers(const std::string& dir_setting, const std::string& name,
                                 const platform::digest::ReprDigestField& stated) {
  if (stated.state != platform::digest::ReprDigestField::State::kDigest) return {false, {}};
  auto recorded = sd::ReadSharedDigest(dir_setting, name);
  if (!recorded.ok()) return {false, recorded.error};
  return {recorded.value.has_value() && *recorded.value != stated.digest, std::nullopt};
}

// The shared files a stale upload was receiving when its server or host was
// lost stay behind as partial bodies under their temporary names; nothing
// else would remove them until gc. Those that no other upload is receiving
// now are removed with the stale upload.
void RemovePartialBodies(const std::string& vm_id, const std::string& upload) {
  for (const auto& [list, dir_setting] :
       {std::pair<const char*, std::string>{sd::kImagesList, sd::imagesDirPath.Get()},
        {sd::kStateFilesList, sd::stateFileDirPath.Get()}}) {
    auto names = sd::GetVmDepFileNames(vm_id, upload, list);
    if (!names.ok()) continue;  // gc reclaims what stays
    for (const auto& name : std::set<std::string>(names.value.begin(), names.value.end())) {
      if (!IsAcceptableSharedName(name)) continue;
      auto removed =
          sd::RemoveUnheldFile(SharedDirFullPath(dir_setting) + "/" + name + sd::kUploadSuffix);
      if (!removed.ok()) {
        LOG(ERROR) << removed.error->text;
      } else if (removed.value) {
        LOG(INFO) << "removed the partial body " << dir_setting << "/" << name << sd::kUploadSuffix
                  << " of the stale upload " << vm_id << "/" << upload;
      }
    }
  }
}

}  // namespace

platform::digest::ReprDigestField StatedDigest(const FileHeader& header) {
  std::string joined;
  for (const auto& [name, value] : header.Header) {
    if (!IsReprDigestField(name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return platform::digest::ParseReprDigest(joined);
}

Result<VersionCreationResponse> CheckVersionCreationRequest(
    const std::string& vm_id, const std::string& version_tag,
    const std::vector<FileHeader>& state_files, const std::vector<FileHeader>& image_files,
    std::chrono::nanoseconds upload_heartbeat) {
  if (auto vm = getVm(vm_id)) {
    if (vm->isTagExists(version_tag)) {
      return {VersionCreationResponse{}, VersionAlreadyExistError(vm_id, version_tag)};
    }
    if (vm->HasVersionUploadInProgress(upload_heartbeat)) {
      return {VersionCreationResponse{}, VersionUploadInProgressError(vm_id)};
    }
  }
  // Asked of the file server, not of the client's cache: a file that
  // another host removed a moment ago must be reported missing, or the
  // client sends an empty part for it. A file that cannot be confirmed is
  // reported missing too; the client then sends its content.
  auto held = [](const std::string& dir_setting, const std::string& name) {
    if (!IsAcceptableSharedName(name)) return false;
    auto confirmed = ConfirmSharedFile(dir_setting, name);
    if (!confirmed.ok()) LOG(ERROR) << confirmed.error->text;
    return confirmed.ok() && confirmed.value;
  };
  // A held file must also be the file the client means when it says which.
  auto answer = [&](const std::string& dir_setting, const FileHeader& header,
                    std::map<std::string, bool>& into) -> MaybeError {
    auto stated = StatedDigest(header);
    if (stated.state == platform::digest::ReprDigestField::State::kMalformed) {
      return BadDigestFieldError(vm_id, header.Filename);
    }
    bool is_held = held(dir_setting, header.Filename);
    if (is_held) {
      auto differs = RecordedDiffers(dir_setting, header.Filename, stated);
      if (!differs.ok()) {
        LOG(ERROR) << differs.error->text;
        is_held = false;  // the client sends the content, which is checked then
      } else if (differs.value) {
        return StoredWithOtherContentError(vm_id, header.Filename);
      }
    }
    into[header.Filename] = is_held;
    return std::nullopt;
  };
  VersionCreationResponse response;
  for (const auto& header : state_files) {
    if (auto refused = answer(sd::stateFileDirPath.Get(), header, response.StateFiles)) {
      return {VersionCreationResponse{}, std::move(refused)};
    }
  }
  for (const auto& header : image_files) {
    if (auto refused = answer(sd::imagesDirPath.Get(), header, response.Images)) {
      return {VersionCreationResponse{}, std::move(refused)};
    }
  }
  return {std::move(response), std::nullopt};
}

VersionBuilder::VersionBuilder(std::chrono::nanoseconds upload_heartbeat)
    : UploadHeartBeat(upload_heartbeat) {}

VersionBuilder::~VersionBuilder() = default;

MaybeError VersionBuilder::InitVersion(const std::string& vm_id, const std::string& version_tag) {
  if (!sd::IsSingleComponent(vm_id)) {
    id_refused_ = true;
    return VersionUploadError(vm_id);
  }
  // Steps from the in-progress test to the creation of N.upload run under the
  // exclusive store lock, so two pushes of one template (threads or server
  // processes) cannot both pass the test, and a stale take-over cannot remove
  // a directory that another push has just created.
  StoreLock lock(StoreLock::Mode::kExclusive);
  if (!lock.held()) {
    LOG(ERROR) << "store lock: " << lock.error()->text;
    vmId_ = vm_id;
    succeeded_ = false;  // nothing created; Finish reports the failure
    // A lock that was not free in time is the store's answer, passed on.
    if (lock.error()->code == std::errc::timed_out) return StorageError(*lock.error());
    return VersionUploadError(vm_id);
  }
  return initVersionLocked(vm_id, version_tag);
}

MaybeError VersionBuilder::initVersionLocked(const std::string& vm_id,
                                             const std::string& version_tag) {
  for (;;) {
    LOG(INFO) << "starting version creation!";
    vmId_ = vm_id;
    succeeded_ = true;
    // A round that ends in a retry must not leave another upload's names
    // behind: Finish after a refusal would then treat them as ours.
    versionString_.clear();
    tmpVersionString_.clear();
    dir_existed_ = sd::CheckIfVmDirExist(vm_id);
    sd::CreateVmDir(vm_id);

    auto versions = sd::ListVmVersions(vm_id);
    if (!versions.empty()) {
      const std::string latest = versions.back();
      LOG(INFO) << "latest version string: " << latest;
      if (sd::HasUploadSuffix(latest)) {
        LOG(INFO) << "Found version upload in progress vm: " << vm_id
                  << " , checking if it is still alive";
        if (UploadDirIsAlive(vm_id, latest, UploadHeartBeat)) {
          LOG(ERROR) << "version already uploading for vm" << vm_id << " ... rejecting";
          return VersionUploadInProgressError(vm_id);
        }
        auto last_updated = sd::GetProgressFileTime(vm_id, latest);
        if (!last_updated.ok()) last_updated = sd::GetVersionDirTime(vm_id, latest);
        LOG(INFO) << "Found stale version upload for vm: " << vm_id
                  << " , last updated: " << FormatLocalTime(last_updated.value)
                  << " . cleaning it up to start new upload";
        RemovePartialBodies(vm_id, latest);
        if (sd::DeleteVmDirWithVersion(vm_id, latest)) return VersionUploadError(vm_id);
        continue;
      }
    }
    if (!version_tag.empty()) {
      for (const auto& name : versions) {
        auto tag = sd::GetVersionTag(vm_id, name);
        if (tag.ok() && tag.value == version_tag) {
          LOG(ERROR) << "version with tag already exists..... rejecting";
          return VersionAlreadyExistError(vm_id, version_tag);
        }
      }
    }
    versionString_ = std::to_string(versions.size());
    LOG(INFO) << "creating version " << versionString_;
    tmpVersionString_ = versionString_ + sd::kUploadSuffix;
    LOG(INFO) << "creating version dir and tag";
    // The template's size will count this upload's lists (and cannot be
    // computed while they do not exist yet): until Finish writes it again
    // it is computed, so a crash at any point leaves no stale size file.
    if (auto err = sd::RemoveSizeFile(vm_id, "")) {
      LOG(ERROR) << err->text;
      succeeded_ = false;
      return VersionUploadError(vm_id);
    }
    // Exclusive creation as a second guard (a process that does not take the
    // store lock); an existing directory sends us round again.
    if (auto err = sd::CreateVersionDirExclusive(vm_id, tmpVersionString_)) {
      if (err->code == std::errc::file_exists) {
        // A directory: another upload, seen by the next round. Anything else
        // under that name (a stray file, a link) the listing never shows, so
        // going round again would never end.
        struct stat existing;
        std::string full = sd::VersionDirFullPath(vm_id, tmpVersionString_);
        if (::lstat(full.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
        LOG(ERROR) << "cannot create " << full << ": a non-directory entry holds the name";
        tmpVersionString_.clear();
        succeeded_ = false;
        return VersionUploadError(vm_id);
      }
    }
    // From here on everything in the directory is reached through its
    // descriptor. Without its progress file a live upload looks abandoned;
    // without its tag on disk a committed version could lose it in a crash.
    sd::MaybeError failed = upload_.Open(vm_id, tmpVersionString_);
    if (!failed) failed = upload_.CreateProgress();
    if (!failed) failed = upload_.WriteSynced(sd::kTagFile, version_tag);
    sd::Result<sd::File> images, states;
    if (!failed) {
      images = upload_.OpenFile(sd::kImagesList);
      if (!images.ok()) failed = images.error;
    }
    if (!failed) {
      states = upload_.OpenFile(sd::kStateFilesList);
      if (!states.ok()) failed = states.error;
    }
    if (failed) {
      LOG(ERROR) << failed->text;
      succeeded_ = false;
      CleanUpError(/*lock_held=*/true);
      return VersionUploadError(vm_id);
    }
    ImagesFile = std::move(images.value);
    StatesFile = std::move(states.value);
    return std::nullopt;
  }
}

bool VersionBuilder::WriteVmFile(UploadedFile& file) {
  if (lost_) succeeded_ = false;
  if (!succeeded_) return false;
  const std::string& name = file.Header.Filename;
  if (!sd::IsSingleComponent(name) || IsReservedVmFileName(name) || tmpVersionString_.empty()) {
    succeeded_ = false;
    return false;
  }
  auto stated = StatedDigest(file.Header);
  if (stated.state == platform::digest::ReprDigestField::State::kMalformed) {
    refuse(BadDigestFieldError(vmId_, name));
    return false;
  }
  if (!receiveVmFile(file, stated)) succeeded_ = false;
  return succeeded_;
}

bool VersionBuilder::WriteImageFile(UploadedFile& file) {
  return writeSharedFile(file, ListKind::kImages);
}

bool VersionBuilder::WriteStateFile(UploadedFile& file) {
  return writeSharedFile(file, ListKind::kStates);
}

bool VersionBuilder::writeSharedFile(UploadedFile& file, ListKind kind) {
  if (lost_) succeeded_ = false;
  if (!succeeded_) return false;
  const std::string& name = file.Header.Filename;
  if (!IsAcceptableSharedName(name) || tmpVersionString_.empty()) {
    succeeded_ = false;
    return false;
  }
  auto stated = StatedDigest(file.Header);
  if (stated.state == platform::digest::ReprDigestField::State::kMalformed) {
    refuse(BadDigestFieldError(vmId_, name));
    return false;
  }
  bool exists = false;
  if (!recordAndCheck(name, kind, exists)) {
    succeeded_ = false;
    return false;
  }
  const std::string dir =
      kind == ListKind::kImages ? sd::imagesDirPath.Get() : sd::stateFileDirPath.Get();
  if (exists) {
    if (!heldMatches(dir, name, stated)) succeeded_ = false;
    return succeeded_;
  }
  if (!receiveSharedFile(file, dir, stated)) succeeded_ = false;
  return succeeded_;
}

// Records the name in the dependency list and tests whether the shared file
// exists, under the shared store lock. A deletion collects its references
// and removes files under the exclusive lock, and counts the lists of
// temporary version directories; so either it sees this name and keeps the
// file, or it removed the file before and the test below sees it missing.
// The test is one the file server answers (fresh_lookups.h): a deletion
// through another host is not yet known to this host's file-system cache.
bool VersionBuilder::recordAndCheck(const std::string& name, ListKind kind, bool& exists) {
  StoreLock lock(StoreLock::Mode::kShared);
  if (!lock.held()) {
    LOG(ERROR) << "store lock: " << lock.error()->text;
    return false;
  }
  sd::File& list = kind == ListKind::kImages ? ImagesFile : StatesFile;
  if (auto err = list.Write(name + "\n")) {
    LOG(ERROR) << err->text;
    return false;
  }
  auto confirmed = ConfirmSharedFile(
      kind == ListKind::kImages ? sd::imagesDirPath.Get() : sd::stateFileDirPath.Get(), name);
  if (!confirmed.ok()) {
    LOG(ERROR) << confirmed.error->text;
    return false;
  }
  exists = confirmed.value;
  return true;
}

// A shared file is received under "<name>.upload", locked exclusively for the
// whole transfer (flock, re-checked against the inode the name still bears),
// so two uploads of one name never mix bodies. A waiter polls (see
// NamedFileLock) and looks for the final name meanwhile; once the lock is
// held the final name is tested again: when another upload completed the
// file meanwhile its body is not read and the waiter's temporary file is
// dropped.
bool VersionBuilder::heldMatches(const std::string& dir_setting, const std::string& name,
                                 const platform::digest::ReprDigestField& stated) {
  auto differs = RecordedDiffers(dir_setting, name, stated);
  if (!differs.ok()) {
    LOG(ERROR) << differs.error->text;
    return false;
  }
  if (differs.value) {
    LOG(ERROR) << dir_setting << "/" << name << " is stored with other content than the push of "
               << vmId_ << " states";
    refuse(StoredWithOtherContentError(vmId_, name));
    return false;
  }
  return true;
}

void VersionBuilder::refuse(Error error) {
  succeeded_ = false;
  if (!refusal_) refusal_ = std::move(error);
}

bool VersionBuilder::receiveSharedFile(UploadedFile& file, const std::string& dir_setting,
                                       const platform::digest::ReprDigestField& stated) {
  const std::string& name = file.Header.Filename;
  const std::string tmp_name = name + sd::kUploadSuffix;
  const std::string dir_full = SharedDirFullPath(dir_setting);
  const std::string tmp_full = dir_full + "/" + tmp_name;
  const bool images = dir_setting == sd::imagesDirPath.Get();
  auto delete_tmp = [&] {
    if (images) {
      sd::DeleteImageFile(tmp_name);
    } else {
      sd::DeleteStateFile(tmp_name);
    }
  };
  sd::createDir("", dir_setting);
  sd::NamedFileLock lock;
  sd::NamedFileLock::Wait wait;
  wait.not_needed = [&] {
    auto done = ConfirmSharedFile(dir_setting, name);
    return done.ok() && done.value;
  };
  wait.stall_limit = sd::storeLockWait.Get();
  auto acquired = lock.Acquire(tmp_full, wait);
  if (!acquired.ok()) {
    LOG(ERROR) << acquired.error->text;
    return false;
  }
  // Another upload completed the file while this one waited.
  if (acquired.value == sd::NamedFileLock::Outcome::kNotNeeded) {
    return heldMatches(dir_setting, name, stated);
  }
  auto completed = ConfirmSharedFile(dir_setting, name);
  if (!completed.ok()) {
    LOG(ERROR) << completed.error->text;
    delete_tmp();
    return false;
  }
  if (completed.value) {
    sd::Calls().Unlink(tmp_full.c_str());  // still ours: the lock holds its inode
    return heldMatches(dir_setting, name, stated);
  }
  LOG(INFO) << "opening file: " << tmp_name;
  struct stat st;
  if (::fstat(lock.fd(), &st) != 0) {
    LOG(ERROR) << "error while checking file size";
    LOG(ERROR) << std::strerror(errno);
    delete_tmp();
    return false;
  }
  if (st.st_size > 0) {
    LOG(INFO) << "seeking in file";
    if (::ftruncate(lock.fd(), 0) != 0 || ::lseek(lock.fd(), 0, SEEK_SET) != 0) {
      LOG(ERROR) << std::strerror(errno);
      delete_tmp();
      return false;
    }
  }
  platform::digest::Sha256Digest digest;
  BodyCopyResult copy = CopyBody(file.File, lock.fd(), {}, &digest);
  if (copy.error) {
    LOG(ERROR) << *copy.error << " when while receiving " << tmp_name
               << " - typically a networking problem between the pushing machine and registry";
    delete_tmp();
    return false;
  }
  LOG(INFO) << "bytes written: " << copy.copied;
  if (copy.copied < file.Header.Size) return false;
  if (copy.copied == 0) {
    // A client sends an empty part for a file the push check reported as
    // held. When the file is missing now (a deletion ran in between),
    // storing the empty body would give every later version a 0-byte image
    // under the real name. Fail instead: the client repeats the push, and
    // its push check then asks for the content.
    LOG(ERROR) << "empty body for missing shared file " << name << "; refusing to store it";
    delete_tmp();
    return false;
  }
  if (!matchesStatement(name, digest, stated)) {
    delete_tmp();
    return false;
  }
  ::fchmod(lock.fd(), 0644);
  // The body reaches the disk before it gets its final name, and so does
  // its digest: a crash never leaves the final name without its record.
  if (sd::Calls().Fsync(lock.fd()) != 0) {
    LOG(ERROR) << std::strerror(errno);
    delete_tmp();
    return false;
  }
  if (auto err = sd::WriteSharedDigest(dir_setting, name, digest)) {
    LOG(ERROR) << "could not record the digest of " << dir_setting << "/" << name << ": "
               << err->text;
    delete_tmp();
    return false;
  }
  if (auto err = sd::renameFile(dir_full, tmp_name, name)) {
    LOG(ERROR) << err->text;
    delete_tmp();
    return false;
  }
  // The name must persist too before a version listing it is committed. The
  // file stays: another upload may already list it, and gc reclaims it if not.
  if (auto err = sd::SyncDir(dir_full)) {
    LOG(ERROR) << err->text;
    return false;
  }
  return true;
}

bool VersionBuilder::matchesStatement(const std::string& name,
                                      const platform::digest::Sha256Digest& received,
                                      const platform::digest::ReprDigestField& stated) {
  if (stated.state != platform::digest::ReprDigestField::State::kDigest ||
      stated.digest == received) {
    return true;
  }
  LOG(ERROR) << "received " << name << " of " << vmId_ << " has the digest " << received.Hex()
             << ", its part stated " << stated.digest.Hex();
  refuse(DigestMismatchError(vmId_, name));
  return false;
}

bool VersionBuilder::receiveVmFile(UploadedFile& file,
                                   const platform::digest::ReprDigestField& stated) {
  const std::string& name = file.Header.Filename;
  LOG(INFO) << "opening file: " << name;
  auto opened = upload_.OpenFile(name);
  if (!opened.ok()) {
    LOG(ERROR) << opened.error->text;
    return false;
  }
  sd::File& out = opened.value;
  auto size = out.Size();
  if (!size.ok()) {
    LOG(ERROR) << "error while checking file size";
    LOG(ERROR) << size.error->text;
    return false;
  }
  if (size.value > 0) {
    LOG(INFO) << "seeking in file";
    // Appending writes then start at the first byte.
    if (auto err = out.Truncate(0)) {
      LOG(ERROR) << err->text;
      return false;
    }
  }
  platform::digest::Sha256Digest digest;
  BodyCopyResult copy = CopyBody(file.File, out.fd(), {}, &digest);
  if (copy.error) {
    LOG(ERROR) << *copy.error << " when while receiving " << name
               << " - typically a networking problem between the pushing machine and registry";
    return false;
  }
  LOG(INFO) << "bytes written: " << copy.copied;
  if (copy.copied < file.Header.Size) return false;
  if (!matchesStatement(name, digest, stated)) return false;
  if (auto err = out.Sync()) {
    LOG(ERROR) << err->text;
    return false;
  }
  // Inside the temporary directory, so it takes its final name with the
  // version (the directory's sync before the rename persists it).
  if (auto err = writeVmFileDigest(name, digest)) {
    LOG(ERROR) << "could not record the digest of " << name << " of " << vmId_ << ": " << err->text;
    return false;
  }
  return true;
}

sd::MaybeError VersionBuilder::writeVmFileDigest(const std::string& name,
                                                 const platform::digest::Sha256Digest& digest) {
  // A file sent twice in one push replaces its record as it replaced the file.
  auto record = upload_.OpenFile(sd::VersionDigestName(name));
  if (!record.ok()) return record.error;
  sd::MaybeError err = record.value.Truncate(0);
  if (!err) err = record.value.Write(sd::DigestRecord(digest));
  if (!err) err = record.value.Sync();
  return err;
}

void VersionBuilder::MarkFailed() { succeeded_ = false; }

sd::MaybeError VersionBuilder::UpdateInProgress() {
  if (!upload_.IsOpen()) return std::nullopt;
  auto touched = upload_.TouchProgress();
  if (touched && (touched->NotExist() || touched->code.value() == ESTALE)) {
    lost_ = true;
  }
  return touched;
}

void VersionBuilder::CleanUp() {
  ImagesFile.Close();
  StatesFile.Close();
  upload_.RemoveProgress();
}

// Removes the temporary version directory, but only the one this builder
// created: after a stale take-over the name belongs to another upload. The
// template directory goes too when this upload created it and no version
// directory is left in it.
void VersionBuilder::CleanUpError(bool lock_held) {
  ImagesFile.Close();
  StatesFile.Close();
  if (tmpVersionString_.empty()) return;
  std::optional<StoreLock> lock;
  if (!lock_held) lock.emplace(StoreLock::Mode::kExclusive);
  // Under the exclusive lock of InitVersion the name was just created by
  // this builder, opened or not.
  auto ours = upload_.StillNamed();
  if (lock_held || (ours.ok() && ours.value)) {
    sd::DeleteVmDirWithVersion(vmId_, tmpVersionString_);
  }
  upload_.Close();
  if (!dir_existed_ && sd::ListVmVersions(vmId_).empty()) sd::DeleteVmDir(vmId_);
}

// Checked under the shared store lock, so no deletion, revert or take-over
// (all exclusive) runs meanwhile. The listing and the confirmations are
// answers of the file server, not of this host's cache.
std::optional<std::string> VersionBuilder::commitRefusal() const {
  const std::int64_t number = sd::ParseVersionName(versionString_).value_or(-1);
  std::vector<sd::SystemCalls::DirEntry> entries;
  const std::string vm_dir = sd::VmDirFullPath(vmId_);
  if (sd::Calls().ReadDir(vm_dir.c_str(), entries) != 0) {
    return sd::SystemError(errno, "readdir", vm_dir).text;
  }
  std::int64_t below = 0;
  for (const auto& entry : entries) {
    auto version = sd::ParseVersionName(entry.name);
    if (!version || !entry.is_dir) continue;
    if (*version >= number) return "version " + entry.name + " exists already";
    ++below;
  }
  if (below != number) {
    return "versions 0.." + std::to_string(number - 1) + " are not all there (" +
           std::to_string(below) + " found)";
  }
  for (const auto& [list, dir_setting] :
       {std::pair<const char*, std::string>{sd::kImagesList, sd::imagesDirPath.Get()},
        {sd::kStateFilesList, sd::stateFileDirPath.Get()}}) {
    auto names = upload_.ReadLines(list);
    if (!names.ok()) return names.error->text;
    std::set<std::string> unique(names.value.begin(), names.value.end());
    for (const auto& name : unique) {
      auto confirmed = ConfirmSharedFile(dir_setting, name);
      if (!confirmed.ok()) return confirmed.error->text;
      if (!confirmed.value) return "listed shared file " + dir_setting + "/" + name + " is missing";
    }
  }
  return std::nullopt;
}

MaybeError VersionBuilder::Finish() {
  if (id_refused_ || finished_) return std::nullopt;
  finished_ = true;
  if (succeeded_ && tmpVersionString_.empty()) return finishRejected();
  if (!succeeded_ || !syncLists()) return discard();
  switch (commitUnderLock()) {
    case CommitOutcome::kCommitted:
      break;
    case CommitOutcome::kFailed:
      return VersionUploadError(vmId_);
    case CommitOutcome::kDiscard:
      return discard();
  }
  upload_.Close();
  size_cacher::SizeCacher::GetInstance().ClearCache(vmId_);
  return std::nullopt;
}

MaybeError VersionBuilder::finishRejected() {
  // InitVersion was refused before it created anything. Under the lock, so
  // no upload that another push begins meanwhile finds a size file that
  // does not count it.
  {
    StoreLock lock(StoreLock::Mode::kShared);
    if (lock.held()) sd::WriteSizeToFile(vmId_, "");
  }
  size_cacher::SizeCacher::GetInstance().ClearCache(vmId_);
  return std::nullopt;
}

MaybeError VersionBuilder::discard() {
  // With the template directory when this upload made it.
  CleanUpError();
  if (refusal_) return refusal_;
  return VersionUploadError(vmId_);
}

// Everything of the version reaches the disk before the rename makes it
// visible: VM files and received shared files were synced when written, the
// tag when set; the lists here, and the directory itself before the rename.
bool VersionBuilder::syncLists() {
  sd::MaybeError unsynced = ImagesFile.Sync();
  if (!unsynced) unsynced = StatesFile.Sync();
  if (!unsynced) return true;
  // The lists may not be on disk: committing would answer 200 for a version
  // a crash could lose.
  LOG(ERROR) << "could not sync the lists of " << vmId_ << ": " << unsynced->text;
  return false;
}

// Shared lock: a take-over, deletion or revert (all exclusive) cannot happen
// between the checks and the rename.
VersionBuilder::CommitOutcome VersionBuilder::commitUnderLock() {
  StoreLock lock(StoreLock::Mode::kShared);
  sd::Result<bool> named{false, lock.error()};
  if (lock.held()) named = upload_.StillNamed();
  const bool ours = named.ok() && named.value;
  std::optional<std::string> refusal;
  if (ours) refusal = commitRefusal();
  sd::MaybeError renamed;
  if (ours && !refusal) {
    renamed = renameIntoPlace();
  } else {
    ImagesFile.Close();
    StatesFile.Close();
  }
  if (!ours || refusal || renamed) {
    // The template was deleted, the upload taken over, the numbering or a
    // shared file changed meanwhile: the version is not committed and must
    // not be reported as committed.
    LOG(ERROR) << "could not commit version " << versionString_ << " of " << vmId_ << ": "
               << (refusal      ? *refusal
                   : renamed    ? renamed->text
                   : named.ok() ? std::string("temporary version directory is gone")
                                : named.error->text);
    if (ours && renamed) sd::DeleteVmDirWithVersion(vmId_, tmpVersionString_);
    // Discarded by the caller, under the exclusive lock (a lock that failed
    // now may be had for the clean-up); a directory no longer ours is left
    // alone.
    if ((ours && refusal) || !lock.held()) return CommitOutcome::kDiscard;
    upload_.Close();
    return CommitOutcome::kFailed;
  }
  if (auto unsynced = persistRename()) {
    // Withdrawn again: a version that a crash could lose is not committed.
    LOG(ERROR) << "could not commit version " << versionString_ << " of " << vmId_ << ": "
               << unsynced->text;
    rollBackRename();
    upload_.Close();
    return CommitOutcome::kFailed;
  }
  recordCommit();
  return CommitOutcome::kCommitted;
}

sd::MaybeError VersionBuilder::renameIntoPlace() {
  CleanUp();
  // The version appears with its size file, so no process ever computes
  // (and caches) a size of its own for it.
  sd::MaybeError renamed = writeVersionSize();
  if (!renamed) renamed = upload_.Sync();
  if (!renamed) {
    LOG(INFO) << "renaming version to it's original name";
    renamed = upload_.RenameTo(versionString_);
  }
  return renamed;
}

// The rename must persist before the reply promises the version.
sd::MaybeError VersionBuilder::persistRename() const {
  sd::MaybeError unsynced = upload_.SyncTemplateDir();
  if (!unsynced && !dir_existed_) {
    unsynced = sd::SyncDir(sd::GetBasePath() + "/" + sd::vmDirPath.Get());
  }
  return unsynced;
}

void VersionBuilder::rollBackRename() {
  if (!upload_.RenameTo(tmpVersionString_)) {
    sd::DeleteVmDirWithVersion(vmId_, tmpVersionString_);
  } else {
    sd::DeleteVmDirWithVersion(vmId_, versionString_);
  }
}

// The template's size as well, before the lock goes and before the change is
// announced: a deletion, revert or push that follows it finds the size file
// of this state, never one written after theirs. Still under the lock: every
// process on the store learns of it.
void VersionBuilder::recordCommit() const {
  if (auto err = sd::WriteSizeToFile(vmId_, "")) {
    LOG(ERROR) << "could not write the size of " << vmId_ << ": " << err->text;
  }
  if (auto err = sd::RecordStoreChange(vmId_)) {
    LOG(ERROR) << "could not record the change of " << vmId_ << ": " << err->text;
  }
}

// The lists are complete and every file they name was confirmed. A size that
// cannot be computed is left out (readers compute it); one that cannot be
// written fails the commit, since a torn size file would be believed.
sd::MaybeError VersionBuilder::writeVersionSize() const {
  auto size = sd::calculateVersionSize(vmId_, tmpVersionString_);
  if (!size.ok()) {
    LOG(ERROR) << "could not compute the size of " << vmId_ << " version " << versionString_ << ": "
               << size.error->text;
    return std::nullopt;
  }
  return upload_.WriteSynced(sd::kSizeFile, std::to_string(size.value));
}

}  // namespace registry_logic
