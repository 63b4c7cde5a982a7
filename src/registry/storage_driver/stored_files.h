// The files of the store that carry digests, each read whole and compared
// with its record: the work of `regtool check --verify`, of the fill-in of
// records for older stores and of the server's background scrub.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "registry/storage_driver/digests.h"
#include "registry/storage_driver/store_error.h"

namespace storage_driver {

struct StoredFile {
  std::string path;         // the download path, relative to basePath
  std::string dir_setting;  // an image or state file: its directory setting
  std::string id;           // a version file: its template and version
  std::string version;
  std::string name;
  std::int64_t size = 0;
};

// Every image and state file (regular files; no dot-names, no "*.upload"),
// then every file of each complete version but its tag and dependency lists,
// in byte order. Files that vanish meanwhile are left out; directories that
// cannot be read are named in `unreadable` (the rest is still listed).
struct StoredFiles {
  std::vector<StoredFile> files;
  std::vector<std::string> unreadable;
};
StoredFiles ListStoredFiles();

Result<std::optional<Sha256Digest>> ReadStoredDigest(const StoredFile& file);
MaybeError WriteStoredDigest(const StoredFile& file, const Sha256Digest& digest);

// Which file of the file system was read: a later stat of the path that
// differs means the name holds another file now.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity the path has now; nothing when it is gone.
std::optional<FileIdentity> IdentityOf(const StoredFile& file);

struct HashedFile {
  Sha256Digest digest;
  FileIdentity identity;
  std::int64_t bytes = 0;
};
// Called with the size of each piece read, on the reading thread (pacing,
// progress); false stops the reading (an "interrupted" error).
using OnRead = std::function<bool(std::size_t)>;

// Reads the whole file and hashes it. A file that is gone gives a
// NotExist() error.
Result<HashedFile> HashStoredFile(const StoredFile& file, const OnRead& on_read = {});

enum class Verdict {
  kMatch,
  kMismatch,  // the content differs from its record
  kNoDigest,  // no record
  kGone,      // removed or replaced while it was read (nothing to judge)
  kUnreadable,
};
struct Verification {
  Verdict verdict = Verdict::kUnreadable;
  std::int64_t bytes = 0;  // read
  MaybeError error;        // kUnreadable
};
// Hashes the file and compares it with its record. A file replaced or
// removed meanwhile, or whose record changed meanwhile, is kGone rather
// than a mismatch.
Verification VerifyStoredFile(const StoredFile& file, const OnRead& on_read = {});

}  // namespace storage_driver
