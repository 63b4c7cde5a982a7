// Helpers shared by the store's own sources; no other module includes this.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/storage_driver/store_error.h"
#include "registry/storage_driver/store_file.h"

namespace storage_driver::internal {

// A removal's hidden name: "." + name + kRemovalMark + kRemovalRandom characters.
inline constexpr std::string_view kRemovalMark = ".removing-";
inline constexpr std::size_t kRemovalRandom = 5;

// a + "/" + b, without doubling a "/" that ends a; b alone when a is empty.
std::string Join(const std::string& a, const std::string& b);
// basePath joined with `rel`.
std::string FullPath(const std::string& rel);
// id/version/name, or id/name when version is empty.
std::string VmRelName(const std::string& id, const std::string& version, const std::string& name);
// Decimal digits only, at most 18, no leading 0.
bool IsStrictDecimal(std::string_view s);
// Integer parse in the manner of a plain decimal conversion (optional sign).
std::optional<std::int64_t> ParseInteger(const std::string& s);
// Removes a tree; retried a few times because a concurrent reader may create
// a file (a tag) inside it between the listing and the rmdir. A path that
// does not exist is no error; links are removed, not followed.
MaybeError RemoveTree(const std::string& path);
// Takes parent/name out of view first (a dot-name beside it, which no
// listing shows), then removes it: a removal that fails part-way leaves a
// hidden remainder, never a visible version or template missing some of its
// files.
MaybeError RemoveOutOfView(const std::string& parent, const std::string& name);
// Creates `path` with every missing parent; fails unless a directory is there.
MaybeError MkdirAll(const std::string& path);
// open(2) of a full path into a File; `op` names the step in the error.
Result<File> OpenFd(const std::string& full, int flags, mode_t mode, const char* op);
// Every given part is one path component (an empty version is allowed).
bool IsValidVmFileName(const std::string& id, const std::string& version, const std::string& name);
// The "no such file" error of refused names.
Error NoSuchFile();

}  // namespace storage_driver::internal
