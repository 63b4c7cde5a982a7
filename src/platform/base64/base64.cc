/*
 * Converts between bytes and Base64 text in two alphabets through one shared decoder and one
 * shared encoder. The public functions pick the alphabet and settle the padding: DecodeStd strips
 * it before calling Decode, which treats "=" as a stray byte.
 */
#include "platform/base64/base64.h"

#include <array>
#include <cstdint>

namespace platform::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit symbol value, or to -1 when the byte is outside the alphabet.
constexpr std::array<std::int8_t, 256> Table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStdTable = Table(kStd);
constexpr auto kUrlTable = Table(kUrl);

// Decodes `text` (no padding) with `table`; refuses stray bytes, a length
// of 1 modulo 4, and non-zero bits left over in the last symbol.
std::optional<std::string> Decode(std::string_view text,
                                  const std::array<std::int8_t, 256>& table) {
  // A lone last symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char ch : text) {
    std::int8_t value = table[static_cast<unsigned char>(ch)];
    if (value < 0) return std::nullopt;
    // Older bits shift out of the top harmlessly: at most 6 are still unread before each symbol.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "YWI", Y=24 and W=22 make 1558 with 12 bits; shifting by 4 gives 97, "a", and leaves 4
      // bits for the next byte.
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // "YQ" ends in 16, whose low 4 bits are zero, but "YR" ends in 17 and is refused; otherwise both
  // would decode to "a".
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop bytes above 0x7F from sign-extending over their neighbours.
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and two bytes give three; the missing low bits stay zero,
  // as Decode requires.
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodeStd(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are stripped; a third stays in the text and fails the table lookup.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return Decode(text.substr(0, text.size() - padding), kStdTable);
}

std::optional<std::string> DecodeUrl(std::string_view text) { return Decode(text, kUrlTable); }

std::string EncodeStd(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string EncodeUrl(std::string_view bytes) { return Encode(bytes, kUrl, false); }

}  // namespace platform::base64
