/*
 * Collects a request body under a size limit, then parses its first JSON value. Failures come back
 * as an Error beside a null value.
 */
#include "registry/log_server/body.h"

#include <string>

namespace log_server {

std::pair<boost::json::value, MaybeError> ParseFirstValue(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  // Stops after the first complete value; an incomplete one such as "{" sets `ec`.
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return {nullptr, Error{ErrorKind::kMalformed, ec.message()}};
  return {parser.release(), std::nullopt};
}

std::pair<boost::json::value, MaybeError> ReadJsonBody(platform::http::Request& request) {
  const Error too_large{ErrorKind::kTooLarge,
                        "request body larger than " + std::to_string(kMaxBodySize) + " bytes"};
  if (request.content_length && *request.content_length > static_cast<std::int64_t>(kMaxBodySize)) {
    return {nullptr, too_large};
  }
  std::string body;
  char chunk[64 * 1024];
  for (;;) {
    std::error_code error;
    std::size_t got = request.body->Read(chunk, sizeof chunk, error);
    if (error)
      return {nullptr, Error{ErrorKind::kMalformed, "reading the body: " + error.message()}};
    if (got == 0) break;
    // Checked before appending, so `body` never exceeds the limit even when no length was
    // declared.
    if (body.size() + got > kMaxBodySize) return {nullptr, too_large};
    body.append(chunk, got);
  }
  return ParseFirstValue(body);
}

}  // namespace log_server
