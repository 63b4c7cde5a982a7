/*
 * Answers whether a file exists, what time the store's file system has and when a path was last
 * modified, in each case through a newly opened descriptor instead of a stat by path. The steps
 * run in order on that descriptor, and errno is read right after the call that failed.
 * ConfirmSharedFile turns a vanished file into a plain false, while the two time functions report
 * it as an error.
 */
#include "registry/registry_logic/fresh_lookups.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "registry/storage_driver/system_calls.h"

namespace registry_logic {

namespace sd = storage_driver;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// ESTALE: an NFS or FUSE handle whose file the server removed.
bool IsGone(int err) { return err == ENOENT || err == ESTALE; }

TimePoint ModTimeOf(const struct stat& st) {
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // Drops whatever is finer than the clock's own tick.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
}

}  // namespace

sd::Result<bool> ConfirmSharedFile(const std::string& dir_setting, const std::string& name) {
  if (!sd::IsSingleComponent(name)) return {false, std::nullopt};
  const std::string full = sd::GetBasePath() + "/" + dir_setting + "/" + name;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; such an entry is turned down
  // by the file type check below.
  sd::File file(sd::Calls().Open(full.c_str(), O_RDONLY | O_NONBLOCK, 0));
  if (!file.IsOpen()) {
    if (IsGone(errno)) return {false, std::nullopt};
    return {false, sd::SystemError(errno, "open", full)};
  }
  // Released when the descriptor closes.
  if (sd::Calls().Flock(file.fd(), LOCK_SH | LOCK_NB) != 0 && errno != EWOULDBLOCK) {
    if (IsGone(errno)) return {false, std::nullopt};
    return {false, sd::SystemError(errno, "lock", full)};
  }
  struct stat st;
  if (sd::Calls().Fstat(file.fd(), &st) != 0) {
    if (IsGone(errno)) return {false, std::nullopt};
    return {false, sd::SystemError(errno, "stat", full)};
  }
  // No call failed here, so errno means nothing and EINVAL is supplied instead.
  if (!S_ISREG(st.st_mode)) return {false, sd::SystemError(EINVAL, "not a regular file:", full)};
  // An open descriptor keeps a removed file readable; a link count of 0 shows that its last name
  // is gone.
  return {st.st_nlink > 0, std::nullopt};
}

sd::Result<TimePoint> FileSystemNow() {
  const std::string full = sd::GetBasePath() + "/" + kClockFile;
  sd::File file(sd::Calls().Open(full.c_str(), O_WRONLY | O_CREAT, 0666));
  if (!file.IsOpen()) return {TimePoint(), sd::SystemError(errno, "open", full)};
  // Null sets both times to the present; this must come before the fstat, which would otherwise
  // return the previous touch.
  if (sd::Calls().Futimens(file.fd(), nullptr) != 0) {
    return {TimePoint(), sd::SystemError(errno, "chtimes", full)};
  }
  struct stat st;
  if (sd::Calls().Fstat(file.fd(), &st) != 0) {
    return {TimePoint(), sd::SystemError(errno, "stat", full)};
  }
  return {ModTimeOf(st), std::nullopt};
}

sd::Result<TimePoint> FreshModTime(const std::string& full_path) {
  sd::File file(sd::Calls().Open(full_path.c_str(), O_RDONLY | O_NONBLOCK, 0));
  if (!file.IsOpen()) return {TimePoint(), sd::SystemError(errno, "open", full_path)};
  struct stat st;
  if (sd::Calls().Fstat(file.fd(), &st) != 0) {
    return {TimePoint(), sd::SystemError(errno, "stat", full_path)};
  }
  return {ModTimeOf(st), std::nullopt};
}

}  // namespace registry_logic
