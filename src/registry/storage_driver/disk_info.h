// The size and free space of the file system that holds the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage_driver {

struct DiskInfo {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};
// "df <basePath>" (run without a shell), falling back to statfs; (0, 0) when
// nothing can be learnt.
DiskInfo GetDiskInfo();
// Fields of a df output line: only " " separates; a last field not followed
// by a space is not recorded.
std::vector<std::string> getValuesFromStringNoSpaces(std::string_view line);
// Parses df's output (steps 2-4); nothing when it does not have the expected shape.
std::optional<DiskInfo> ParseDfOutput(std::string_view output);

}  // namespace storage_driver
