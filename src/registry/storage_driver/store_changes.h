// The store's change stamp: how every process on a store, on this host or
// another, learns with one small read that the store changed and which
// templates did. Caches of what the store shows (template lists, sizes) are
// validated against it instead of against local notifications, which a
// network or FUSE file system delivers only for changes made through the
// same client.
//
// basePath/.registry_changes holds a token naming the file's lineage, a
// counter, and the newest kChangesKept changes, each with its counter and
// the template it concerns (or "anything"). Every operation that changes what
// a reader shows records a change once its change is complete, while it still
// holds the store lock. Uploads commit under the store lock held shared, so
// two may record at once: recording takes an exclusive flock of its own on
// basePath/.registry_changes.lock, reads the file, and replaces it by a
// temporary file written, fsynced and renamed (the directory fsynced after
// it, so the rename persists). Readers take no lock and see
// the old or the new content whole.
//
// All I/O goes through the store's SystemCalls (system_calls.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "registry/storage_driver/storage_driver.h"

namespace storage_driver {

inline constexpr char kChangesFile[] = ".registry_changes";
inline constexpr char kChangesLockFile[] = ".registry_changes.lock";
// Changes kept in the file; a reader further behind revalidates everything.
inline constexpr std::size_t kChangesKept = 128;
// Larger files are refused (the file stays far below: ids are short).
inline constexpr std::size_t kChangesFileLimit = 256 * 1024;

// One reading of the stamp.
struct StoreStamp {
  struct Change {
    std::uint64_t counter = 0;
    // The template that changed; nothing: anything may have changed.
    std::optional<std::string> id;
  };
  // Empty when the file does not exist (no change was ever recorded).
  std::string token;
  std::uint64_t counter = 0;
  std::vector<Change> recent;  // oldest first, counters ascending
};

// Reads the stamp. A missing file is an empty stamp, not an error; a file
// that cannot be read or parsed is an error.
Result<StoreStamp> ReadStoreStamp();

// Records a change of template `id` (nothing: of anything, such as gc
// removing shared files or rewriting sizes). Call after the change is
// complete and before releasing the store lock.
MaybeError RecordStoreChange(const std::optional<std::string>& id);

// What changed between two readings.
struct StoreChangeSet {
  bool everything = false;  // revalidate all
  std::set<std::string> ids;
  bool Any() const { return everything || !ids.empty(); }
};

// Follows successive readings of one reader. Not thread-safe.
class ChangeFollower {
 public:
  // The changes since the previous reading. The first reading, a failed
  // one, a new lineage, or a gap wider than the kept changes give
  // `everything`. A reading older than one already followed (another thread
  // read it earlier) gives nothing.
  StoreChangeSet Follow(const Result<StoreStamp>& reading);

 private:
  bool seen_ = false;
  std::string token_;
  std::uint64_t counter_ = 0;
};

// The file's text form (exposed for tests).
std::string FormatStoreStamp(const StoreStamp& stamp);
std::optional<StoreStamp> ParseStoreStamp(std::string_view text);

}  // namespace storage_driver
