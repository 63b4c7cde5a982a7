// The read model: templates and versions assembled from the store afresh at
// every call, and the read operations of the HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry_logic/errors.h"
#include "registry/registry_logic/records.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

// The visible template `vm_id` (a complete version whose configuration names
// it), or nothing.
std::optional<VM> GetVm(const std::string& vm_id);
std::optional<VM> getVm(const std::string& vm_id);
// Never fails; unreadable parts stay empty.
VmVersion getVersionFromStorage(const std::string& vm_id, const std::string& version_name,
                                std::int64_t version_num);
// Appends the lines of the list `file_name` ("images"/"state_files").
void readVmDepsFile(const std::string& vm_id, const std::string& version_name,
                    const std::string& file_name, std::vector<std::string>& deps_list);

// Visible templates in byte order of ids with their sizes.
std::vector<VMListItem> GetListVms();

// The version chosen by tag and number (negative: none), the latest complete
// version by default. Temporary version directories are never answered:
// a number that indexes one is ignored, and a tag that only one carries is
// not found. Fails only with kNoVmVersions.
Result<VmVersion> GetVersion(const std::string& vm_id, const std::string& tag_name,
                             std::int64_t version);

// object_type: "vm_file" (uses vm_id and version_number), "image_file",
// "state_file". Fails only with kFileNotFound.
Result<std::string> GetDownloadPath(const std::string& object_type, const std::string& filename,
                                    const std::string& vm_id, std::int64_t version_number);

// The download endpoint's and the disk endpoint's ways to the store.
storage_driver::Result<storage_driver::File> GetFile(const std::string& file_path);
// The recorded SHA-256 of the file at a download path; nothing when none is
// recorded (an older store, a file the store keeps no digest of).
storage_driver::Result<std::optional<storage_driver::Sha256Digest>> GetFileDigest(
    const std::string& file_path);
storage_driver::DiskInfo GetDiskInfo();

// Whether the temporary version directory `upload_dir` belongs to a live
// upload: its progress file (or, without one, the directory itself) was
// changed within twice `period`.
bool UploadDirIsAlive(const std::string& vm_id, const std::string& upload_dir,
                      std::chrono::nanoseconds period);

// How a version assembly reads its two dependency lists.
enum class ListReaders { kInline, kThreadPerList };
void SetListReaders(ListReaders mode);

}  // namespace registry_logic
