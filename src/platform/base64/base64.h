// Base64 decoding of RFC 4648: the standard alphabet with its "=" padding
// required, and the URL-safe alphabet without padding (as JWTs use it).
// Both refuse any byte outside their alphabet, so a decoded value has
// exactly one encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

// Standard alphabet; the length must be a multiple of 4 with "=" padding.
std::optional<std::string> DecodeStd(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding.
std::optional<std::string> DecodeUrl(std::string_view text);
// Encoders (standard with padding; URL-safe without).
std::string EncodeStd(std::string_view bytes);
std::string EncodeUrl(std::string_view bytes);

}  // namespace platform::base64
