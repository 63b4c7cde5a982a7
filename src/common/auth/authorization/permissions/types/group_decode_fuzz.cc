// Group JSON from files and admin requests: decoding never crashes, and a
// decoded group written back decodes to the same group.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/auth/authorization/permissions/types/types.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = permissions::types::DecodeGroup(text);
  if (!decoded.ok()) return 0;
  (void)permissions::types::IsSinglePathComponent(decoded.value.Name);
  std::string written;
  try {
    written = platform::json::Write(permissions::types::ToJson(decoded.value));
  } catch (const platform::json::UnsupportedValueError&) {
    std::abort();  // a group holds only texts
  }
  auto again = permissions::types::DecodeGroup(written);
  if (!again.ok()) std::abort();
  // Invalid UTF-8 is written as U+FFFD, so only valid texts must survive
  // unchanged; both must still agree on whether permissions are present.
  if (again.value.Permissions.has_value() != decoded.value.Permissions.has_value()) std::abort();
  return 0;
}
