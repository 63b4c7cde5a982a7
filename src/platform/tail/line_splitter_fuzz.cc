// Any input cut into any chunks: no delivered line holds a line end or is
// longer than the bound, held bytes stay bounded, and no byte is lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/tail/line_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = 1 + data[0] % 64;
  const std::size_t chunk = 1 + data[1] % 32;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  platform::tail::LineSplitter splitter(max_line);
  std::size_t delivered = 0;
  std::size_t fed = 0;
  auto drain = [&] {
    while (auto line = splitter.Next()) {
      if (line->size() > max_line || line->find('\n') != std::string::npos) std::abort();
      delivered += line->size();
    }
  };
  while (fed < input.size()) {
    if (splitter.WantsInput()) {
      std::string_view piece = input.substr(fed, chunk);
      splitter.Append(piece);
      fed += piece.size();
    }
    if (splitter.Pending() > max_line + chunk) std::abort();
    drain();
  }
  drain();
  std::string rest = splitter.TakeRest();
  if (rest.find('\n') != std::string::npos) std::abort();
  delivered += rest.size();
  std::size_t line_ends = 0;
  for (char c : input) line_ends += c == '\n';
  if (delivered + line_ends != input.size()) std::abort();
  return 0;
}
