// Random name parts for the store's temporary names (size files being
// written, removals taken out of view).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace storage_driver {

// n random bytes as unpadded URL-safe base64 (so longer than n characters).
std::string MakeRandomStringWithLength(std::size_t n);
// Unpadded URL-safe base64 (RFC 4648 section 5).
std::string Base64UrlNoPad(std::string_view bytes);

}  // namespace storage_driver
