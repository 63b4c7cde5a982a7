// A directory as a gzip-compressed tar stream, produced piece by piece into
// a sink: nothing is stored and the archive is never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/budget/resource_budget.h"
#include "registry/log_server/errors.h"

namespace log_server {

// Takes the next piece of the archive; false stops archiving (the client
// went away).
using ArchiveSink = std::function<bool(std::string_view piece)>;

struct CompressResult {
  MaybeError error;
  std::int64_t bytes_out = 0;  // bytes handed to the sink
};

// Archives the regular files below `src`, walked in name order (a
// sub-directory's contents at the sub-directory's place), under their paths
// relative to `src`. Links are never followed, neither for `src`
// itself nor below it, and only regular files get entries. A missing `src`
// fails with "Unable to tar files - " and the cause before anything is
// written. On an error after the start the archive is closed (end blocks,
// gzip trailer) as far as the sink takes it and the error is returned.
// Each sub-directory the walk is in holds a descriptor, counted in
// `descriptors` (when given) while it is held: one that finds none left
// fails the archive with kNoDescriptorLeft.
CompressResult Compress(const std::string& src, const ArchiveSink& sink,
                        platform::budget::ResourceBudget* descriptors = nullptr);

}  // namespace log_server
