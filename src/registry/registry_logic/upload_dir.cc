/*
 * Performs the file operations of one upload relative to two open directories: fd_ is the version
 * directory itself and vm_fd_ its parent. Work on files goes through fd_, while renaming, checking
 * the name and syncing the rename go through vm_fd_. Open must succeed before the rest is used;
 * only Close, IsOpen and StillNamed have a meaning on a closed object. Paths built by Describe
 * serve error texts only.
 */
#include "registry/registry_logic/upload_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "registry/storage_driver/system_calls.h"

namespace registry_logic {

namespace sd = storage_driver;

UploadDir::~UploadDir() { Close(); }

sd::MaybeError UploadDir::Open(const std::string& id, const std::string& name) {
  // Releases the descriptors of an earlier Open, which would otherwise leak.
  Close();
  if (!sd::IsSingleComponent(id) || !sd::IsSingleComponent(name)) {
    return sd::SystemError(ENOENT, "open", id + "/" + name);
  }
  const std::string vm_dir = sd::VmDirFullPath(id);
  vm_fd_ = sd::Calls().Open(vm_dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (vm_fd_ < 0) return sd::SystemError(errno, "open", vm_dir);
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  fd_ = sd::Calls().Openat(vm_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd_ < 0) {
    // Close may overwrite errno, so it is saved first.
    int err = errno;
    Close();
    return sd::SystemError(err, "open", vm_dir + "/" + name);
  }
  id_ = id;
  name_ = name;
  return std::nullopt;
}

void UploadDir::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (vm_fd_ >= 0) ::close(vm_fd_);
  fd_ = vm_fd_ = -1;
}

std::string UploadDir::Describe(const std::string& file) const {
  return sd::VersionDirFullPath(id_, name_) + (file.empty() ? "" : "/" + file);
}

sd::Result<sd::File> UploadDir::OpenFile(const std::string& file) const {
  // Without O_EXCL an existing file is reused, and O_APPEND puts each write at its end.
  int fd = sd::Calls().Openat(fd_, file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (fd < 0) return {sd::File(), sd::SystemError(errno, "open", Describe(file))};
  return {sd::File(fd), std::nullopt};
}

sd::MaybeError UploadDir::WriteSynced(const std::string& file, const std::string& content) const {
  auto opened = OpenFile(file);
  if (!opened.ok()) return opened.error;
  // Content is appended, so the file holds exactly `content` only if it was missing or empty
  // before.
  if (auto err = opened.value.Write(content)) return err;
  return opened.value.Sync();
}

sd::Result<std::vector<std::string>> UploadDir::ReadLines(const std::string& file) const {
  sd::File in(sd::Calls().Openat(fd_, file.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  if (!in.IsOpen()) return {{}, sd::SystemError(errno, "open", Describe(file))};
  auto text = in.ReadAll();
  if (!text.ok()) return {{}, text.error};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.value.size()) {
    // A last line without a line end still counts, and a final line end adds no empty line:
    // "a\r\n\nb" gives "a", "" and "b".
    std::size_t end = text.value.find('\n', start);
    if (end == std::string::npos) end = text.value.size();
    std::string line = text.value.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return {std::move(lines), std::nullopt};
}

// `flags` decides about creation: without O_CREAT a missing progress file is an ENOENT error.
sd::MaybeError UploadDir::Touch(int flags) const {
  sd::File progress(sd::Calls().Openat(fd_, sd::kProgressFile, flags | O_NOFOLLOW, 0666));
  if (!progress.IsOpen()) return sd::SystemError(errno, "open", Describe(sd::kProgressFile));
  // nullptr: the file system's now, not a time of this host's clock.
  if (sd::Calls().Futimens(progress.fd(), nullptr) != 0) {
    return sd::SystemError(errno, "chtimes", Describe(sd::kProgressFile));
  }
  return std::nullopt;
}

sd::MaybeError UploadDir::CreateProgress() const { return Touch(O_WRONLY | O_CREAT); }

sd::MaybeError UploadDir::TouchProgress() const { return Touch(O_WRONLY); }

sd::MaybeError UploadDir::RemoveProgress() const {
  if (sd::Calls().Unlinkat(fd_, sd::kProgressFile, 0) != 0) {
    return sd::SystemError(errno, "remove", Describe(sd::kProgressFile));
  }
  return std::nullopt;
}

sd::MaybeError UploadDir::Sync() const {
  if (sd::Calls().Fsync(fd_) != 0) return sd::SystemError(errno, "fsync", Describe(""));
  return std::nullopt;
}

// A rename changes the parent directory, so syncing the version directory alone would not make the
// new name durable.
sd::MaybeError UploadDir::SyncTemplateDir() const {
  if (sd::Calls().Fsync(vm_fd_) != 0)
    return sd::SystemError(errno, "fsync", sd::VmDirFullPath(id_));
  return std::nullopt;
}

sd::Result<bool> UploadDir::StillNamed() const {
  if (!IsOpen()) return {false, std::nullopt};
  struct stat own, named;
  if (sd::Calls().Fstat(fd_, &own) != 0)
    return {false, sd::SystemError(errno, "stat", Describe(""))};
  // A name that is gone is a definite no; other failures leave the question open and are returned
  // as errors.
  if (sd::Calls().Fstatat(vm_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ESTALE) return {false, std::nullopt};
    return {false, sd::SystemError(errno, "stat", Describe(""))};
  }
  // Inode numbers are unique only within a device, so both must match. A new directory under the
  // same name has a different inode while fd_ keeps the old one in use.
  return {own.st_dev == named.st_dev && own.st_ino == named.st_ino, std::nullopt};
}

sd::MaybeError UploadDir::RenameTo(const std::string& name) {
  // The system call replaces an existing empty directory without complaint, so the caller has to
  // make sure that the target name is free.
  if (sd::Calls().Renameat(vm_fd_, name_.c_str(), vm_fd_, name.c_str()) != 0) {
    return sd::SystemError(errno, "rename", Describe(""));
  }
  // Updated only after success, so StillNamed and Describe follow the name on disk. fd_ stays
  // valid, since it refers to the directory and not to its name.
  name_ = name;
  return std::nullopt;
}

}  // namespace registry_logic
