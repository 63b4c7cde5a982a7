/*
 * Judges names as plain text without touching the file system, so callers can refuse one before it
 * becomes part of a path.
 */
#include "registry/storage_driver/store_names.h"

#include <string>

#include "registry/storage_driver/store_internals.h"
#include "registry/storage_driver/store_settings.h"

namespace storage_driver {

using internal::IsStrictDecimal;
using internal::ParseInteger;

bool IsSingleComponent(std::string_view name) {
  // Only these exact dot names are refused; ".hidden" passes.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsVersionName(std::string_view name) { return IsStrictDecimal(name); }

// Looks at the ending alone: "a.upload" passes here but not in IsUploadVersionName, while
// "12.upload" passes both.
bool HasUploadSuffix(std::string_view name) {
  constexpr std::string_view suffix = kUploadSuffix;
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsUploadVersionName(std::string_view name) {
  return HasUploadSuffix(name) &&
         IsStrictDecimal(name.substr(0, name.size() - std::string_view(kUploadSuffix).size()));
}

// The strict test comes first, so "007" gives nothing.
std::optional<std::int64_t> ParseVersionName(std::string_view name) {
  if (!IsStrictDecimal(name)) return std::nullopt;
  return ParseInteger(std::string(name));
}

}  // namespace storage_driver
