// Which names the store accepts from outside, and how version directories
// are named.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace storage_driver {

// True when `name` is exactly one path component: not empty, no "/", no NUL,
// neither "." nor "..". Names from outside that fail are treated as absent.
bool IsSingleComponent(std::string_view name);
// True for a canonical decimal version name ("0", "12"; no sign, no leading 0).
bool IsVersionName(std::string_view name);
// True for "<version name>.upload".
bool IsUploadVersionName(std::string_view name);
bool HasUploadSuffix(std::string_view name);
// Parses a canonical version name; nothing otherwise.
std::optional<std::int64_t> ParseVersionName(std::string_view name);

}  // namespace storage_driver
