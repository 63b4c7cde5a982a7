// Request targets and queries come straight from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto target = platform::http::ParseRequestTarget(input)) {
    // Whatever was accepted must decode to a path no longer than its source.
    if (target->path.size() > target->raw_path.size()) __builtin_trap();
    platform::http::ParseQuery(target->raw_query);
  }
  auto query = platform::http::ParseQuery(input);
  for (const auto& [key, value] : query) {
    if (key.size() > size || value.size() > size) __builtin_trap();
  }
  return 0;
}
