// Reading one JSON value from a request body with a size bound.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/http/http.h"
#include "registry/log_server/errors.h"

namespace log_server {

// Bodies above this are refused (413) without being read further.
inline constexpr std::size_t kMaxBodySize = 16 * 1024 * 1024;

// The first JSON value of `text` (what follows it is ignored), or the
// parser's error as kMalformed.
std::pair<boost::json::value, MaybeError> ParseFirstValue(std::string_view text);

// Reads the request body (at most kMaxBodySize bytes) and parses its first
// JSON value. A declared or actual length above the bound is kTooLarge.
std::pair<boost::json::value, MaybeError> ReadJsonBody(platform::http::Request& request);

}  // namespace log_server
