// Any body: the first-value parser and the message and event readers never
// crash and hold bounded memory (the body itself is bounded by the route).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/centralLogging/message.h"
#include "registry/log_server/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [value, error] = log_server::ParseFirstValue(text);
  if (error) return 0;
  centralLogging::Message message;
  if (!centralLogging::MessageFromJson(value, message)) (void)message.Format();
  centralLogging::Event event;
  if (!centralLogging::EventFromJson(value, event)) (void)event.Format();
  return 0;
}
