// Permission groups as files: one directory per group under the groups
// directory, one file per saved version named by the moment of saving in
// nanoseconds since the epoch, the newest (last in name order) being the
// group's current state. At most 20 versions are kept.
//
// The groups directory holds groups and nothing else, so every name a group
// may have (".changes", ".lock" and ".hidden" among them) is a group. The
// store's own bookkeeping lives beside it, in the state directory: for the
// groups directory BASE/groups that is BASE/.registry_groups, holding the
// change stamp (change_stamp.h) and locks/NAME, the lock of each group ever
// saved (an empty file, kept after the group is deleted).
//
// Several servers may save one group at the same time, from hosts whose
// clocks disagree (or after a clock stepped back). A save therefore holds an
// exclusive lock on the group (flock on its lock file: a lock on a regular
// file works over NFS and FUSE, one on a directory need not) and names the
// new version max(now, newest + 1), so the version saved last is always the
// newest. The file and the directory are synced, and the change stamp
// advanced, before the save reports success; a save whose stamp cannot be
// advanced takes its version back and fails, since other servers would go
// on serving the group as it was.
//
// Stores of the earlier layout kept the stamp as groups/.changes and each
// lock as groups/NAME/.lock. Such a stamp (a regular file, with the
// temporary files of its writes) is no group: it is left out of the list,
// still read and advanced beside the new one while it exists (so servers of
// both layouts on one store see each other's changes at once), and removed
// when a group of that name is saved. Old lock files are passed over like
// any name beginning with "." inside a group directory.
//
// Names that are not one path component never reach the file system. A
// version is written under a temporary name beginning with "." and renamed,
// so readers (also in other processes) never see half a file; such names are
// not versions.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/auth/authorization/permissions/backend/backend.h"
#include "platform/fs/system_calls.h"

namespace permissions::backends {

inline constexpr std::size_t kVersionsKept = 20;
// Group files larger than this are not read.
inline constexpr std::size_t kMaxGroupFileSize = 1 << 20;
// The state directory of the groups directory D is D's parent joined with
// this prefix and D's own name.
inline constexpr char kStateDirectoryPrefix[] = ".registry_";
// The directory of the groups' lock files, inside the state directory.
inline constexpr char kLocksDirectory[] = "locks";

// The state directory belonging to `groups_dir`.
std::string StateDirectoryOf(const std::string& groups_dir);

class FileBackend : public backend::Backend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `basePath`: the groups directory; created on the first save or watch,
  // like its state directory (StateDirectoryOf) on the first save.
  // `now`: the clock a new version's name starts from (the system clock
  // when empty). `calls`: the file-system calls of saves (locks, writes,
  // syncs, renames) and of the listing a save reads; must outlive the
  // backend.
  explicit FileBackend(std::string basePath, Clock now = {},
                       platform::fs::SystemCalls& calls = platform::fs::PosixCalls());

  std::optional<backend::Error> Delete(const std::string& name) override;
  std::optional<types::Group> Get(const std::string& name) override;
  std::vector<types::Group> List() override;
  std::optional<backend::Error> Set(const types::Group& group) override;
  // Watches the groups directory and every group directory in it (also
  // those made later), so a new version of an existing group is reported
  // too. Creates the groups directory when it is missing.
  std::unique_ptr<backend::WatchHandle> Watch(
      std::function<void(const backend::DBEvent&)> on_change) override;
  // The groups' change stamp (change_stamp.h), which Set and Delete
  // advance; the old layout's stamp is part of it while it exists.
  std::optional<std::string> ChangeStamp() override;

  const std::string& BasePath() const { return basePath_; }
  const std::string& StateDirectory() const { return stateDir_; }

 private:
  // Removes the oldest version while more than kVersionsKept remain.
  void deleteOldest(const std::string& name);
  // Advances the stamp (and the old layout's, while it exists) unless there
  // is no groups directory, where no group can have changed. The first
  // failure is returned.
  std::optional<backend::Error> advanceStamp();
  // After the stamp could not be advanced (`unstamped`) for the new
  // `version` of the group in `directory`: removes that version, so the
  // group stays as every other server's cache has it, and returns the
  // save's error.
  std::optional<backend::Error> takeBack(const std::filesystem::path& directory,
                                         const std::string& version,
                                         const backend::Error& unstamped);

  std::string basePath_;
  std::string stateDir_;
  Clock now_;
  platform::fs::SystemCalls& calls_;
};

std::unique_ptr<FileBackend> NewFileBackend(
    std::string basePath, platform::fs::SystemCalls& calls = platform::fs::PosixCalls());

}  // namespace permissions::backends
