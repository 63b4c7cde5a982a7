// The groups directory's change stamp: a small file that every save and
// deletion replaces by a value of its own once its change is complete, so a
// cache of the groups in any process, on any host, learns with one small
// read that it must read the groups again. Local change notifications do
// not reach other hosts of a network file system; this does.
//
// The value is random and written under a temporary name of its own, synced
// and renamed into place: two writers at once never produce a value that a
// reader saw before, whichever rename comes last. The file's name begins
// with ".", so it is never taken for a group.
#pragma once

#include <optional>
#include <string>

#include "common/auth/authorization/permissions/backend/backend.h"

namespace permissions::backends {

inline constexpr char kChangeStampFile[] = ".changes";

// Replaces the stamp in `groups_dir` (created when missing) by a new value.
std::optional<backend::Error> AdvanceChangeStamp(const std::string& groups_dir);
// The stamp's value: empty when none was ever written, nothing when it
// cannot be read.
std::optional<std::string> ReadChangeStamp(const std::string& groups_dir);

}  // namespace permissions::backends
