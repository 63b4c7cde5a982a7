// The files directory, opened once for every download rather than once per
// request, and opened again when the descriptor is older than a limit: a
// directory removed or replaced (on this host or another of a shared
// store) is seen within that limit.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "registry/file_server/unique_fd.h"

namespace file_server {

class RootDirectory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RootDirectory(std::string path,
                         std::chrono::milliseconds reopen_after = std::chrono::seconds(1));

  // The directory's descriptor (valid while the pointer is held), or null
  // with errno set when it cannot be opened. A failure is not kept: the
  // next call tries again. `fresh`: opened now, whatever its age.
  std::shared_ptr<const UniqueFd> Get(bool fresh = false);

 private:
  const std::string path_;
  const std::chrono::milliseconds reopen_after_;
  std::mutex mutex_;
  std::shared_ptr<const UniqueFd> current_;
  Clock::time_point opened_;
};

}  // namespace file_server
