// Range headers come straight from the network; every range handed back
// must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/http/serve_file.h"

// The first 8 bytes become the file size and the rest the header text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t file_size;
  std::memcpy(&file_size, data, sizeof file_size);
  // Maps -1 to 0 and the lowest value to the highest, where plain negation would overflow.
  if (file_size < 0) file_size = -(file_size + 1);
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  auto result = platform::http::ParseRange(header, file_size);
  std::int64_t total = 0;
  for (const auto& range : result.ranges) {
    // Subtracting the length avoids the overflow that start + length could cause.
    if (range.start < 0 || range.length <= 0 || range.start > file_size - range.length) {
      __builtin_trap();
    }
    total += range.length;
  }
  if (total > file_size) __builtin_trap();
  // Traps unless kPartial and a non-empty range list go together.
  if ((result.kind == platform::http::RangeRequest::Kind::kPartial) == result.ranges.empty()) {
    __builtin_trap();
  }
  platform::http::ParseHttpDate(header);
  return 0;
}
