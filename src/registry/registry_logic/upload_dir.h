// The temporary version directory of one upload, held through descriptors
// opened right after the upload created it. Everything the upload puts there
// (progress file, tag, lists, VM files) is created and touched relative to
// that descriptor, never by path: once another upload has taken the name over
// (the abandoned directory removed, a new one made under the same name),
// nothing of the old upload reaches the new directory, because creating or
// opening a name in a removed directory fails.
#pragma once

#include <string>
#include <vector>

#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

class UploadDir {
 public:
  UploadDir() = default;
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;
  ~UploadDir();

  // Opens vm_dir/<id> and its entry `name`. The caller has just created
  // `name` under the exclusive store lock, so the directory opened is its own.
  storage_driver::MaybeError Open(const std::string& id, const std::string& name);
  bool IsOpen() const { return fd_ >= 0; }
  // Closes both descriptors.
  void Close();

  // Opens `file` in the directory for reading and appending, creating it
  // empty when missing.
  storage_driver::Result<storage_driver::File> OpenFile(const std::string& file) const;
  // Writes `content` into a new `file` and syncs it.
  storage_driver::MaybeError WriteSynced(const std::string& file, const std::string& content) const;
  // Lines of `file` (a dependency list), without their line ends.
  storage_driver::Result<std::vector<std::string>> ReadLines(const std::string& file) const;

  // Creates the progress file, or moves its times to the file system's now.
  storage_driver::MaybeError CreateProgress() const;
  // Moves the progress file's times to the file system's now. Never creates
  // it: a missing progress file means the directory was taken over.
  storage_driver::MaybeError TouchProgress() const;
  storage_driver::MaybeError RemoveProgress() const;

  storage_driver::MaybeError Sync() const;
  storage_driver::MaybeError SyncTemplateDir() const;
  // Whether the template directory still holds this very directory under its
  // current name.
  storage_driver::Result<bool> StillNamed() const;
  // Renames the directory within the template directory (replacing nothing
  // the caller has not ruled out) and keeps the new name.
  storage_driver::MaybeError RenameTo(const std::string& name);

 private:
  storage_driver::MaybeError Touch(int flags) const;
  std::string Describe(const std::string& file) const;

  int vm_fd_ = -1;
  int fd_ = -1;
  std::string id_;
  std::string name_;
};

}  // namespace registry_logic
