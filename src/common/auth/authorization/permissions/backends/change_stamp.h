// The groups' change stamp: a small file that every save and deletion
// replaces by a value of its own once its change is complete, so a cache of
// the groups in any process, on any host, learns with one small read that it
// must read the groups again. Local change notifications do not reach other
// hosts of a network file system; this does.
//
// The value is random and written under a temporary name of its own, synced
// and renamed into place: two writers at once never produce a value that a
// reader saw before, whichever rename comes last. The stamp lives in the
// state directory beside the groups directory (file_backend.h); stores of
// the earlier layout have theirs in the groups directory itself, under the
// name kLegacyChangeStampFile.
#pragma once

#include <optional>
#include <string>

#include "common/auth/authorization/permissions/backend/backend.h"
#include "platform/fs/system_calls.h"

namespace permissions::backends {

inline constexpr char kChangeStampFile[] = "changes";
inline constexpr char kLegacyChangeStampFile[] = ".changes";

// Replaces the stamp `name` in `directory` (which must exist) by a new value,
// through `calls`. On an error the stamp keeps its value.
std::optional<backend::Error> AdvanceChangeStamp(platform::fs::SystemCalls& calls,
                                                 const std::string& directory,
                                                 const std::string& name = kChangeStampFile);
// The stamp's value: empty when none was ever written (or `name` is no
// regular file, such as a group's directory), nothing when it cannot be read.
std::optional<std::string> ReadChangeStamp(const std::string& directory,
                                           const std::string& name = kChangeStampFile);
// Whether `name` in `groups_dir` is the old layout's stamp or a temporary
// file of its writes: a regular file named ".changes" or ".changes.*.tmp".
bool IsLegacyStampFile(const std::string& groups_dir, const std::string& name);

}  // namespace permissions::backends
