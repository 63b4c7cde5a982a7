// Serving an open file: length, byte ranges and conditional requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace platform::http {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable Range header: send everything
    kPartial,        // the satisfiable ranges, in the order asked
    kUnsatisfiable,  // 416 with "bytes */size"
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};

// Interprets a Range header value for a resource of `size` bytes. Units
// other than bytes are ignored; a malformed set or one whose ranges all lie
// beyond the end is unsatisfiable; ranges that together ask for more than the
// resource (overlap games) fall back to the whole resource.
RangeRequest ParseRange(std::string_view header, std::int64_t size);

using FileTime = std::chrono::system_clock::time_point;

// HTTP dates: IMF-fixdate, RFC 850 and asctime forms; nothing when invalid.
std::optional<FileTime> ParseHttpDate(std::string_view text);
std::string FormatHttpDate(FileTime time);

// Answers `request` with `size` bytes of the open file `fd`: Accept-Ranges,
// Content-Length, single ranges as 206 with Content-Range, several as
// multipart/byteranges, 416 for unsatisfiable ranges, HEAD without a body.
// With `last_modified` it sends Last-Modified and honours If-Modified-Since
// (304), If-Unmodified-Since (412) and If-Range. A non-empty `content_type`
// replaces the reply's Content-Type. Before a body it advises the kernel that
// `fd` is read sequentially (more read-ahead for its open file). Returns false
// when the transfer broke off (the client went away or the file could not be
// read).
bool ServeFile(ResponseWriter& writer, const Request& request, int fd, std::int64_t size,
               std::optional<FileTime> last_modified, std::string_view content_type);

}  // namespace platform::http
