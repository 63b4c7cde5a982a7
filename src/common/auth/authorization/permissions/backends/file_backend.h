// Permission groups as files: one directory per group under the groups
// directory, one file per saved version named by the moment of saving in
// nanoseconds since the epoch, the newest (last in name order) being the
// group's current state. At most 20 versions are kept.
//
// Several servers may save one group at the same time, from hosts whose
// clocks disagree (or after a clock stepped back). A save therefore holds an
// exclusive lock on the group's directory (flock on its ".lock" file: a lock
// on a regular file works over NFS and FUSE, one on a directory need not) and
// names the new version max(now, newest + 1), so the version saved last is
// always the newest. The file and the directory are synced before the save
// reports success.
//
// Names that are not one path component never reach the file system. A
// version is written under a temporary name beginning with "." and renamed,
// so readers (also in other processes) never see half a file; such names are
// not versions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/auth/authorization/permissions/backend/backend.h"
#include "platform/fs/system_calls.h"

namespace permissions::backends {

inline constexpr std::size_t kVersionsKept = 20;
// Group files larger than this are not read.
inline constexpr std::size_t kMaxGroupFileSize = 1 << 20;
// The lock file in each group directory.
inline constexpr char kGroupLockFile[] = ".lock";

class FileBackend : public backend::Backend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `basePath`: the groups directory; created on the first save or watch.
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
  // The groups directory's change stamp (change_stamp.h), which Set and
  // Delete advance.
  std::optional<std::string> ChangeStamp() override;

  const std::string& BasePath() const { return basePath_; }

 private:
  // Removes the oldest version while more than kVersionsKept remain.
  void deleteOldest(const std::string& name);

  std::string basePath_;
  Clock now_;
  platform::fs::SystemCalls& calls_;
};

std::unique_ptr<FileBackend> NewFileBackend(
    std::string basePath, platform::fs::SystemCalls& calls = platform::fs::PosixCalls());

}  // namespace permissions::backends
