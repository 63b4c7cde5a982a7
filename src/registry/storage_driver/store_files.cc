/*
 * Opens, renames, replaces and deletes files in the template, image and state directories.
 * Functions that take ids, versions or plain image and state names check them as single
 * components, while openFile and renameFile join what they are given and leave checking to the
 * caller. Opens made through openFile create a missing file and append to an existing one;
 * OpenVmFileForReading and OpenFile are read-only and do not create. Replacement and deletion both
 * rely on rename, so a name switches from its old state to the new one in one step.
 */
#include "registry/storage_driver/store_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "registry/storage_driver/digests.h"
#include "registry/storage_driver/store_dirs.h"
#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_listing.h"
#include "registry/storage_driver/store_names.h"
#include "registry/storage_driver/store_paths.h"
#include "registry/storage_driver/store_settings.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

using internal::FullPath;
using internal::IsValidVmFileName;
using internal::Join;
using internal::MkdirAll;
using internal::NoSuchFile;
using internal::OpenFd;
using internal::VmRelName;

// --- Opening ------------------------------------------------------------------

Result<File> openFile(const std::string& name, const std::string& dir_setting) {
  // One step: an existing file keeps its content, a missing one is created.
  return OpenFd(FullPath(Join(dir_setting, name)), O_RDWR | O_APPEND | O_CREAT, 0666, "open");
}

Result<File> OpenVmFile(const std::string& id, const std::string& version,
                        const std::string& name) {
  if (!IsValidVmFileName(id, version, name)) return {File(), NoSuchFile()};
  return openFile(VmRelName(id, version, name), vmDirPath.Get());
}

Result<File> OpenVmFileForReading(const std::string& id, const std::string& version,
                                  const std::string& name) {
  if (!IsValidVmFileName(id, version, name)) return {File(), NoSuchFile()};
  return OpenFd(FullPath(Join(vmDirPath.Get(), VmRelName(id, version, name))), O_RDONLY, 0, "open");
}

Result<File> OpenVmFileIfExists(const std::string& id, const std::string& version,
                                const std::string& name) {
  auto files = ListVersionVmFiles(id, version);
  // binary_search needs the listed names in ascending order. The check comes first because
  // OpenVmFile would create a missing file.
  if (!std::binary_search(files.begin(), files.end(), name)) {
    return {File(), Error{std::make_error_code(std::errc::no_such_file_or_directory),
                          "file does not exist"}};
  }
  return OpenVmFile(id, version, name);
}

Result<File> OpenImageFile(const std::string& name) {
  if (!IsSingleComponent(name)) return {File(), NoSuchFile()};
  // The empty name creates the image directory itself, since O_CREAT does not make parent
  // directories.
  createDir("", imagesDirPath.Get());
  return openFile(name, imagesDirPath.Get());
}

Result<File> OpenStateFile(const std::string& name) {
  if (!IsSingleComponent(name)) return {File(), NoSuchFile()};
  createDir("", stateFileDirPath.Get());
  return openFile(name, stateFileDirPath.Get());
}

Result<File> OpenFile(const std::string& download_path) {
  // Only the forms the pull reply hands out: a store directory setting, "/",
  // then the rest. Anything else (other directories under the base path, such
  // as the file service's or the permission groups') is refused.
  if (download_path.find("..") != std::string::npos) return {File(), NoSuchFile()};
  bool accepted = false;
  for (const std::string& dir : {imagesDirPath.Get(), stateFileDirPath.Get(), vmDirPath.Get()}) {
    // The "/" right after the setting is required: with a setting of "images", "images/a" passes
    // but "images2/a" does not. An empty setting is skipped, as it would match any path that
    // starts with "/".
    if (!dir.empty() && download_path.size() > dir.size() &&
        download_path.compare(0, dir.size(), dir) == 0 && download_path[dir.size()] == '/') {
      accepted = true;
      break;
    }
  }
  if (!accepted) return {File(), NoSuchFile()};
  return OpenFd(FullPath(download_path), O_RDONLY, 0, "open");
}

// --- Renaming and deleting ------------------------------------------------------------

MaybeError renameFile(const std::string& dir_full_path, const std::string& from,
                      const std::string& to) {
  std::string a = Join(dir_full_path, from), b = Join(dir_full_path, to);
  if (Calls().Rename(a.c_str(), b.c_str()) != 0) return SystemError(errno, "rename", a);
  return std::nullopt;
}

MaybeError RenameVmFileChecked(const std::string& id, const std::string& version,
                               const std::string& from, const std::string& to) {
  if (!IsValidVmFileName(id, version, from) || !IsSingleComponent(to)) return NoSuchFile();
  std::string dir = version.empty() ? VmDirFullPath(id) : VersionDirFullPath(id, version);
  return renameFile(dir, from, to);
}

MaybeError ReplaceVmFile(const std::string& id, const std::string& version, const std::string& name,
                         const std::string& temporary, const std::string& content) {
  if (!IsValidVmFileName(id, version, name) || !IsSingleComponent(temporary)) return NoSuchFile();
  std::string dir = version.empty() ? VmDirFullPath(id) : VersionDirFullPath(id, version);
  // O_TRUNC discards the content of a temporary left by an earlier crash; O_NOFOLLOW makes the
  // open fail when that name is a symbolic link.
  auto file = OpenFd(Join(dir, temporary), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, "open");
  if (!file.ok()) return file.error;
  MaybeError err = file.value.Write(content);
  // Synced before the rename, or a crash could leave `name` pointing at content that never reached
  // the disk.
  if (!err) err = file.value.Sync();
  // Close runs even after a failed write or sync, but its error counts only when nothing failed
  // before.
  if (auto closed = file.value.Close(); !err) err = closed;
  if (!err) err = renameFile(dir, temporary, name);
  if (err) Calls().Unlink(Join(dir, temporary).c_str());
  return err;
}

// Moves the file into staging and unlinks it there, so it leaves its directory in one step. With
// dir_setting "images" and name "a.img" the staged name is "images.a.img"; the prefix separates
// files of the same name from different settings.
MaybeError deleteFile(const std::string& name, const std::string& dir_setting) {
  if (!IsSingleComponent(name)) return NoSuchFile();
  std::filesystem::path source =
      (std::filesystem::path(basePath.Get()) / dir_setting / name).lexically_normal();
  std::filesystem::path staging = std::filesystem::path(basePath.Get()) / kStagingDir;
  std::filesystem::path staged = (staging / (dir_setting + "." + name)).lexically_normal();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Calls().Rename(source.c_str(), staged.c_str()) == 0) {
      if (Calls().Unlink(staged.c_str()) != 0) return SystemError(errno, "remove", staged.string());
      // After the file: a removal cut short leaves a record without its file,
      // which means nothing, never a file without its record.
      RemoveSharedDigest(dir_setting, name);
      return std::nullopt;
    }
    int err = errno;
    // The first ENOENT can mean a missing source or a missing staging directory, so staging is
    // created and the rename tried once more; a second ENOENT is returned to the caller.
    if (err != ENOENT || attempt == 1) return SystemError(err, "rename", source.string());
    if (auto made = MkdirAll(staging.string())) return made;
  }
  return std::nullopt;
}

MaybeError DeleteImageFile(const std::string& name) {
  return deleteFile(name, imagesDirPath.Get());
}
MaybeError DeleteStateFile(const std::string& name) {
  return deleteFile(name, stateFileDirPath.Get());
}

}  // namespace storage_driver
