/*
 * Copies runs of plain bytes whole and replaces each special byte between them with its escape.
 * NeedsEscaping and AppendEscaped share one test, so they agree on what changes.
 */
#include "platform/logging/log_escape.h"

#include <algorithm>

namespace platform::logging {
namespace {

// Takes unsigned char because bytes from 0x80 up, negative where char is signed, would otherwise
// count as below 0x20.
bool IsEscaped(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

}  // namespace

bool NeedsEscaping(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return IsEscaped(static_cast<unsigned char>(c)); });
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    auto plain = std::find_if(text.begin(), text.end(),
                              [](char c) { return IsEscaped(static_cast<unsigned char>(c)); });
    out.append(text.begin(), plain);
    if (plain == text.end()) return;
    auto c = static_cast<unsigned char>(*plain);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // One hex digit per half byte: 0x1b gives 1 and b.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    // The extra 1 drops the byte just escaped.
    text.remove_prefix(static_cast<std::size_t>(plain - text.begin()) + 1);
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace platform::logging
