/*
 * Turns a Boost.JSON value into compact text by a recursive walk that appends to a single string.
 * AppendValue passes strings and object keys to AppendString and doubles to FormatDouble, while
 * Write starts the walk. A NaN or infinity at any depth ends it with an exception, so the caller
 * gets no partial text. SortKeys is a separate step, run before writing when the member order must
 * not depend on the input.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte
// there does not start one (bad lead byte, bad or missing continuation,
// overlong form, surrogate, or beyond U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so they end in
  // 0. ASCII bytes do too, so a caller has to handle those first, as AppendString does.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would encode something under U+0800, which fits in two
    // bytes. After ED, one above 9F would encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below. The caller passes i inside the text, so the subtraction cannot
  // wrap.
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64: {
      // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
      // characters, so to_chars cannot run out of room in either integer case.
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_int64());
      out.append(buffer, result.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64());
      out.append(buffer, result.ptr);
      return;
    }
    case boost::json::kind::double_:
      out += FormatDouble(value.get_double());
      return;
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      AppendString(out, std::string_view(text.data(), text.size()));
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, std::string_view(member.key().data(), member.key().size()));
        out += ':';
        AppendValue(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      flush();
      out += "\\ufffd";
      // Skips a single byte, not the whole broken sequence, so that a valid character right after
      // it survives: E2 82 78 gives two replacements and then x.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += length;
      start = i;
      continue;
    }
    // A valid multi-byte character stays in the current run and is copied unescaped.
    i += length;
  }
  flush();
  out += '"';
}

std::string FormatDouble(double number) {
  if (std::isnan(number)) throw UnsupportedValueError("json: unsupported value: NaN");
  if (std::isinf(number)) {
    throw UnsupportedValueError(number > 0 ? "json: unsupported value: +Inf"
                                           : "json: unsupported value: -Inf");
  }
  double magnitude = std::fabs(number);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as 0e+00.
  bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number,
                    exponent_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (exponent_form) {
    // Exponents carry no padding zero: 1e-07 is written 1e-7.
    std::size_t n = text.size();
    // to_chars writes at least two exponent digits, and only negative exponents can be padded here
    // since positive ones start at 21. In 1e-07 the erased character is the 0 before the 7. In
    // 1e-10 that position holds 1, and in 5e-324 the e is one place further left, so both stay
    // whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

std::string Write(const boost::json::value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string WriteLine(const boost::json::value& value) {
  std::string out = Write(value);
  out += '\n';
  return out;
}

boost::json::value SortKeys(const boost::json::value& value) {
  if (value.is_array()) {
    boost::json::array sorted;
    sorted.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) sorted.push_back(SortKeys(element));
    return sorted;
  }
  if (!value.is_object()) return value;
  // The views and pointers refer into value, so no key or member is copied until the sorted object
  // is built. string_view compares bytes as unsigned, so non-ASCII keys follow ASCII ones.
  std::map<std::string_view, const boost::json::value*> members;
  for (const auto& member : value.get_object()) {
    // Assignment, unlike emplace, lets a later duplicate replace an earlier one.
    members[std::string_view(member.key().data(), member.key().size())] = &member.value();
  }
  boost::json::object sorted;
  sorted.reserve(members.size());
  // The object keeps insertion order, so inserting in map order is what sorts it.
  for (const auto& [key, member] : members) sorted.emplace(key, SortKeys(*member));
  return sorted;
}

}  // namespace platform::json
