// Resolving names that come from requests inside one directory tree, the
// files directory. Every lookup starts at a descriptor of the tree's root and
// the kernel refuses any step that would leave it (a ".." above the root, an
// absolute or escaping symbolic link), so a request can reach nothing
// outside the tree whatever it names and whatever links lie inside.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace file_server {

// The elements of a location relative to the root ("a/b/", "/a//b" give
// {"a","b"}; "" and "/" give none). Nothing when an element is "." or ".."
// or holds a NUL byte: such a location is refused, never cleaned.
std::optional<std::vector<std::string>> SplitLocation(std::string_view location);

// The last path element of an uploaded file's name ("../../etc/x" gives
// "x"), or nothing when there is no usable one (empty, ".", "..", a name
// ending in "/", a NUL byte).
std::optional<std::string> LastElement(std::string_view file_name);

// Opens `elements` (joined) below `root_fd` with open(2) `flags` and `mode`.
// Symbolic links are followed only while they stay inside the root; a lookup
// that would leave it fails with EXDEV (or ELOOP where the kernel cannot
// resolve beneath a root, in which case no symbolic link is followed).
// No elements open the root itself. Returns the descriptor or -1 with errno.
int OpenBeneath(int root_fd, const std::vector<std::string>& elements, int flags, mode_t mode = 0);

// The fallback of OpenBeneath for kernels without openat2: walks the
// elements one by one and follows no symbolic link at all. Exposed for tests.
int OpenBeneathNoLinks(int root_fd, const std::vector<std::string>& elements, int flags,
                       mode_t mode);

// Creates the directories `elements` below `root_fd` as far as they are
// missing (permission bits `mode`, subject to the umask) and opens the last
// one. Each new directory's parent is synced so the new entry persists.
// Returns the descriptor or -1 with errno.
int MakeDirsBeneath(int root_fd, const std::vector<std::string>& elements, mode_t mode);

}  // namespace file_server
