// Whether the store options name a store at all. Every command that works
// on a store asks first, so a mistyped --base-path (or layout option) is
// reported instead of being shown as an empty store, and a command that
// would only read never leaves a store behind where there was none.
#pragma once

#include <optional>
#include <string>

namespace regtool {

// The exit status of a command refused because no store is there.
inline constexpr int kNoStoreStatus = 2;

// Nothing when the base path is a directory holding a part of a store (the
// template, images or state-file directory, the store lock, the change
// stamp or the staging directory); else why not, naming the base path. Reads the current store
// settings and creates nothing.
std::optional<std::string> MissingStore();

}  // namespace regtool
