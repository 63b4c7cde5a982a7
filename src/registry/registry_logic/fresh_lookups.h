// Look-ups whose answer must come from the file server rather than from what
// the file-system client remembers. On a store shared by several hosts
// another host may have removed a file a moment ago, and a stat by path can
// still be answered from the client's name and attribute caches (an NFS
// client keeps attributes for up to a minute, a FUSE mount for its entry and
// attribute timeouts). What the client has to ask the server for:
//
// - a lock: lock state lives on the server, no client grants it from a
//   cache, and taking it on a descriptor whose file the server no longer has
//   fails (a FUSE client that deferred the open must open the file for real
//   first);
// - an open: checked against the server on NFS (close-to-open consistency
//   revalidates the attributes), so times read through the descriptor are
//   the server's;
// - a change of times: the reply carries the file's attributes as the
//   server stamped them, with the server's clock.
//
// All calls go through the store's SystemCalls, so tests can fail each one.
#pragma once

#include <chrono>
#include <string>

#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

// The file the store's clock is read from: basePath/.registry_clock.
inline constexpr char kClockFile[] = ".registry_clock";

// Whether dir_setting/name is in the store: it is opened read-only and a
// shared lock is tried (not waited for) through the descriptor; a file that
// is locked exclusively by someone else exists too. False when the file does
// not exist (or was removed meanwhile); an error for any other failure and
// for an entry that is not a regular file.
storage_driver::Result<bool> ConfirmSharedFile(const std::string& dir_setting,
                                               const std::string& name);

// The current time of the file system that holds the store: the clock file
// is touched (times set to the file system's "now") and its modification
// time read back through the same descriptor. Never the local clock, which
// may differ from the file server's and from other hosts'.
storage_driver::Result<std::chrono::system_clock::time_point> FileSystemNow();

// The modification time of `full_path`, read through a descriptor opened for
// it (a file or a directory).
storage_driver::Result<std::chrono::system_clock::time_point> FreshModTime(
    const std::string& full_path);

}  // namespace registry_logic
