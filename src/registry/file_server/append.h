// Appending the missing tail of an uploaded file: the part carries the whole
// file, the stored file may hold a beginning of it already (an interrupted
// upload), and only the bytes beyond the stored length are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "registry/file_server/errors.h"

namespace file_server {

struct AppendResult {
  std::int64_t existing = 0;  // the stored length when the part arrived
  std::int64_t appended = 0;  // bytes written beyond it
  bool created = false;       // the file did not exist before
  MaybeError error;
};

// Opens (creating with bits 0660 when missing) the file `elements` below
// `root_fd`, then, under an exclusive advisory lock on it (flock) held from
// measuring its length to the last write: discards as many bytes of `part`
// as the file holds, appends the rest and syncs the file. Uploads of one name
// therefore take turns, the later one appending only what the earlier did
// not. The lock is waited for at most `lock_wait` (a client that trickles
// its upload must not hold the others' threads without bound); past it the
// result is a kBusy error and nothing of `part` has been read.
// `display_path` names the file in error texts. On failure whatever was
// appended stays (a later upload of the same file resumes after it).
AppendResult AppendMissingTail(int root_fd, const std::vector<std::string>& elements,
                               platform::http::BodyReader& part, const std::string& display_path,
                               std::chrono::milliseconds lock_wait);

}  // namespace file_server
