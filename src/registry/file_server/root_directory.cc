/*
 * Hands out a shared directory descriptor, reopening it under the mutex once it reaches the age
 * limit or on request. Replacing it leaves earlier holders' descriptors open until they let go.
 */
#include "registry/file_server/root_directory.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace file_server {

RootDirectory::RootDirectory(std::string path, std::chrono::milliseconds reopen_after)
    : path_(std::move(path)), reopen_after_(reopen_after) {}

std::shared_ptr<const UniqueFd> RootDirectory::Get(bool fresh) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  if (!fresh && current_ && now - opened_ < reopen_after_) return current_;
  int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Dropping the last reference closes a descriptor, which may overwrite errno.
    int error = errno;
    current_.reset();  // requests holding the old one keep it until done
    errno = error;
    return nullptr;
  }
  current_ = std::make_shared<const UniqueFd>(fd);
  opened_ = now;
  return current_;
}

}  // namespace file_server
