// The small files of a version directory: its tag, its dependency lists and
// the progress file whose modification time is an upload's heartbeat.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "registry/storage_driver/store_error.h"

namespace storage_driver {

// The version's tag; empty when it has no tag file. Never creates or
// changes a file.
Result<std::string> GetVersionTag(const std::string& id, const std::string& version);
// Replaces the tag file whole (written and synced under a temporary name,
// renamed into place, the version directory synced): a reader sees the old
// tag or the new one, never a mixture.
MaybeError SetVersionTag(const std::string& id, const std::string& version, const std::string& tag);
// list_name: kImagesList or kStateFilesList. The whole list or an error (a
// read error, a line longer than 64 KiB); never a part of it.
Result<std::vector<std::string>> GetVmDepFileNames(const std::string& id,
                                                   const std::string& version,
                                                   const std::string& list_name);
std::string progressFilePath(const std::string& id, const std::string& version);
MaybeError TouchProgressFile(const std::string& id, const std::string& version);
// The fixed time returned with an error by GetProgressFileTime.
std::chrono::system_clock::time_point ProgressErrorTime();
Result<std::chrono::system_clock::time_point> GetProgressFileTime(const std::string& id,
                                                                  const std::string& version);
MaybeError DeleteProgressFile(const std::string& id, const std::string& version);
// Modification time of vmDirPath/id/version itself.
Result<std::chrono::system_clock::time_point> GetVersionDirTime(const std::string& id,
                                                                const std::string& version);

}  // namespace storage_driver
