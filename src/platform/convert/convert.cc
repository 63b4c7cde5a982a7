/*
 * Converts between text and numbers, booleans and durations, and quotes text for display. The
 * parsers write their output even on failure: a syntax error leaves 0 or false, while the three
 * number parsers leave the nearest limit or an infinity on a range error. ParseInt64 builds on
 * ParseUint64, and both it and ParseFloat64 share the underscore check. The formatters pick the
 * shortest form of a value, and Quote decodes UTF-8 to decide byte by byte or rune by rune what
 * needs an escape. No state is kept between calls.
 */
#include "platform/convert/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace platform::convert {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores must sit between digits (or right after a base prefix).
bool UnderscoresOk(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" pass while "_1" and "1__0" fail.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

NumError ParseUint64(std::string_view text, std::uint64_t* out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  *out = 0;
  if (text.empty()) return NumError::kSyntax;
  std::string_view s = text;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls to the octal branch, where
    // 'x' is too large a digit and is refused.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // A lone "0" leaves nothing to loop over, so the result stays 0.
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620, above the maximum of
  // 18446744073709551615.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters up to 'z' get a digit value here, and the base test below then refuses those that
      // do not belong, such as 'a' in decimal.
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (digit >= base) return NumError::kSyntax;
    if (n >= cutoff) {
      *out = kMax;
      return NumError::kRange;
    }
    n *= base;
    std::uint64_t next = n + digit;
    // The multiplication fitted but the addition wrapped: 18446744073709551610 plus 6 becomes 0,
    // which is less than n.
    if (next < n) {
      *out = kMax;
      return NumError::kRange;
    }
    n = next;
  }
  // Checked last and on the whole text, because the position of an underscore depends on the
  // prefix already cut from s. An overflow has returned before this, so it is reported as kRange
  // even if an underscore is misplaced.
  if (underscores && !UnderscoresOk(text)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

NumError ParseInt64(std::string_view text, std::int64_t* out) {
  *out = 0;
  if (text.empty()) return NumError::kSyntax;
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  NumError err = ParseUint64(s, &magnitude);
  // Only a syntax error ends here. After kRange the magnitude is the 64-bit maximum, which the two
  // limit tests below turn into the signed limit of the right sign.
  if (err == NumError::kSyntax) return err;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative && magnitude >= kCutoff) {
    *out = std::numeric_limits<std::int64_t>::max();
    return NumError::kRange;
  }
  // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
  // +9223372036854775808 is not.
  if (negative && magnitude > kCutoff) {
    *out = std::numeric_limits<std::int64_t>::min();
    return NumError::kRange;
  }
  // A magnitude of 2^63 has no positive int64 form to negate, so the minimum is written directly.
  if (negative) {
    *out = magnitude == kCutoff ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  } else {
    *out = static_cast<std::int64_t>(magnitude);
  }
  return NumError::kNone;
}

NumError ParseFloat64(std::string_view text, double* out) {
  *out = 0;
  if (text.empty()) return NumError::kSyntax;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lowered;
  for (char c : body) lowered += Lower(c);
  // The words are matched before the character filter below, which would refuse their letters.
  if (lowered == "inf" || lowered == "infinity") {
    *out = negative ? -HUGE_VAL : HUGE_VAL;
    return NumError::kNone;
  }
  if (lowered == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return NumError::kNone;
  }
  const bool hex = lowered.size() >= 2 && lowered[0] == '0' && lowered[1] == 'x';
  std::string cleaned;
  bool has_digit = false;
  for (char c : lowered) {
    if (c == '_') {
      // Underscores are accepted only in hexadecimal numbers; they are dropped from `cleaned`
      // because strtod does not read them.
      if (!hex) return NumError::kSyntax;
      continue;
    }
    if (IsDigit(c)) has_digit = true;
    if (hex && c >= 'a' && c <= 'f') has_digit = true;
    bool allowed = IsDigit(c) || c == '.' || c == '+' || c == '-' || c == 'e' ||
                   (hex && ((c >= 'a' && c <= 'f') || c == 'x' || c == 'p'));
    if (!allowed) return NumError::kSyntax;
    cleaned += c;
  }
  // Stops texts such as "." or "e" that pass the filter without a digit.
  if (!has_digit) return NumError::kSyntax;
  // The placement test needs `lowered`, which still has its underscores. A hexadecimal number must
  // also carry a binary exponent: "0x1p-2" is 0.25, but "0x1" is refused.
  if (hex && (!UnderscoresOk(lowered) || cleaned.find('p') == std::string::npos)) {
    return NumError::kSyntax;
  }
  if (negative) cleaned.insert(cleaned.begin(), '-');
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(cleaned.c_str(), &end);
  // The filter checks characters, not their order, so strtod must consume everything: for "1.2.3"
  // it stops at the second point and the text is refused.
  if (end != cleaned.c_str() + cleaned.size()) return NumError::kSyntax;
  // ERANGE is also set for results too small to represent. Those are accepted as what strtod
  // returned, while "1e400" is a range error with infinity stored.
  if (errno == ERANGE && std::isinf(value)) {
    *out = value;
    return NumError::kRange;
  }
  *out = value;
  return NumError::kNone;
}

// Works from the digits and exponent of the scientific form, so one set of digits serves both
// layouts: 1234567 becomes "1.234567e+06" and 1500 stays "1500".
std::string FormatFloat64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  const int dp = exponent + 1;  // position of the decimal point
  // Exponent form when the exponent is below -4 or at least 6, as the
  // shortest %g notation does.
  if (exponent < -4 || exponent >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in "1e+06".
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
    return out;
  }
  std::string out = sign;
  // The three layouts by point position: 0.00012 has digits "12" and dp -3, giving "0.", "000",
  // "12"; 1500 has "15" and dp 4, so two zeros follow; 12.5 has "125" and dp 2, so the point falls
  // inside.
  if (dp <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp)) + "." +
           digits.substr(static_cast<std::size_t>(dp));
  }
  return out;
}

// A refused text also stores false, so only the return value tells "false" from an unreadable
// text.
bool ParseBool(std::string_view text, bool* out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *out = true;
    return true;
  }
  *out = false;
  return text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
         text == "False";
}

namespace {

// One more than the int64 maximum, so that the most negative duration can be read before its sign
// is applied.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Names match exactly, including case, and `scale` is untouched when none does.
bool UnitScale(std::string_view unit, std::uint64_t* scale) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == unit) {
      *scale = value;
      return true;
    }
  }
  return false;
}

// Leading decimal digits; false on overflow of 63 bits.
bool LeadingInt(std::string_view& s, std::uint64_t* value) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so x * 10 plus a digit stays far below the 64-bit limit and the
    // second test sees a true value.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  *value = x;
  return true;
}

// Fraction digits after the point; digits beyond what fits are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t* value, double* scale) {
  std::uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Excess digits are still consumed, or they would be taken for the start of the unit. Neither
    // x nor sc changes for them, so x / sc remains the fraction, only cut short.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = next;
    sc *= 10;
  }
  s.remove_prefix(i);
  *value = x;
  *scale = sc;
}

}  // namespace

// Reads a sign and then one or more number-and-unit pairs, adding them up in nanoseconds. For
// "1.5h", whole is 1, fraction 5 and scale 10: 3600 s plus 5 times 360 s gives 5400 s.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out) {
  *out = std::chrono::nanoseconds(0);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit.
  if (s == "0") return true;
  if (s.empty()) return false;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return false;
    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(s, &whole)) return false;
    bool pre = before != s.size();
    bool post = false;
    std::uint64_t fraction = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t fraction_start = s.size();
      LeadingFraction(s, &fraction, &scale);
      post = fraction_start != s.size();
    }
    // Digits are needed on at least one side of the point: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return false;
    // The unit runs to the next digit or point, so "1h30m" yields "h" first. A sign in the middle
    // becomes part of the unit and is refused by UnitScale.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return false;  // missing unit
    std::uint64_t unit = 0;
    if (!UnitScale(s.substr(0, i), &unit)) return false;
    s.remove_prefix(i);
    // Dividing first shows whether the multiplication would pass 2^63 without performing it.
    if (whole > kMaxMagnitude / unit) return false;
    whole *= unit;
    if (fraction > 0) {
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return false;
    }
    total += whole;
    if (total > kMaxMagnitude) return false;
  }
  if (negative) {
    *out =
        std::chrono::nanoseconds(total == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(total));
    return true;
  }
  // A total of exactly 2^63 is valid only with a minus sign.
  if (total > kMaxMagnitude - 1) return false;
  *out = std::chrono::nanoseconds(static_cast<std::int64_t>(total));
  return true;
}

namespace {

// Prepends the fraction digits of v (prec of them, trailing zeros left out)
// and returns v without them.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Digits come out from the right, and nothing is kept until the first non-zero one. With v =
    // 1500000 and prec 6, ".5" is prepended and 1 is returned.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

// Builds the text from right to left, starting with the unit, because each division yields the
// smallest part first.
std::string FormatDuration(std::chrono::nanoseconds value) {
  const std::int64_t ns = value.count();
  const bool negative = ns < 0;
  // Subtracting as unsigned gives the magnitude even for the minimum int64, whose negation would
  // overflow.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(ns)
                             : static_cast<std::uint64_t>(ns);
  std::string out;
  // Below one second a single smaller unit is used, so 1500000 ns reads "1.5ms" rather than a
  // fraction of a second.
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xc2\xb5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones then stay even at zero: 5400 s
    // is "1h30m0s". Hours are not reduced further, so long durations show as many hours as they
    // have.
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
std::size_t DecodeRune(std::string_view s, char32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t r;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above U+10FFFF. The bytes E0 80 80, for example,
  // have the right shape but decode to 0, which needs only one byte.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return len;
}

// A short exclusion list, not a full Unicode table: control characters, the no-break space, the
// soft hyphen, the line and paragraph separators and U+FEFF are escaped, and other runes are shown
// as they are.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t rune = 0;
    std::size_t len = DecodeRune(text.substr(i), &rune);
    // Only one byte is escaped and skipped, so decoding resumes at the next byte and valid text
    // after a bad byte is kept.
    if (len == 0) {
      auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    std::string_view piece = text.substr(i, len);
    i += len;
    switch (rune) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next rune of the outer loop and so skips the
        // printable test below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintableRune(rune)) {
      out += piece;
    } else if (rune < 0x80) {
      out += "\\x";
      out += kHex[rune >> 4];
      out += kHex[rune & 0xF];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
    }
  }
  out += "\"";
  return out;
}

}  // namespace platform::convert
