/*
 * Checks the text conversions against tables of literals, covering accepted forms, refused forms
 * and values at the edge of the range. The parsing tests look at both the returned status and the
 * output, because a refusal must also leave a defined value behind. The integer, bool and duration
 * tests therefore preload the output with something a refusal must overwrite. Formatting is
 * compared as exact text, byte for byte.
 */
#include "platform/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::convert {
namespace {

using namespace std::chrono_literals;

// These serve both as the clamping bounds of ParseInt64 and as the longest durations a 64-bit
// nanosecond count can hold.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInt64, Literals) {
  struct Case {
    const char* text;
    std::int64_t value;
    NumError err;
  };
  // A leading 0 selects octal, so "017" is 1*8+7 = 15 while "08" is a syntax error. An underscore
  // may follow a base prefix ("0x_ff") but may not lead, trail or double. The magnitude 2^63 fits
  // only with a minus sign, so the sign has to count in the range check.
  const Case cases[] = {
      {"0", 0, NumError::kNone},
      {"42", 42, NumError::kNone},
      {"+42", 42, NumError::kNone},
      {"-42", -42, NumError::kNone},
      {"0x10", 16, NumError::kNone},
      {"0X1f", 31, NumError::kNone},
      {"0o17", 15, NumError::kNone},
      {"017", 15, NumError::kNone},
      {"0b101", 5, NumError::kNone},
      {"1_000", 1000, NumError::kNone},
      {"0x_ff", 255, NumError::kNone},
      {"-0x8000000000000000", kMin, NumError::kNone},
      {"9223372036854775807", kMax, NumError::kNone},
      {"9223372036854775808", kMax, NumError::kRange},
      {"-9223372036854775809", kMin, NumError::kRange},
      {"99999999999999999999999", kMax, NumError::kRange},
      {"", 0, NumError::kSyntax},
      {"abc", 0, NumError::kSyntax},
      {"08", 0, NumError::kSyntax},
      {"0x", 0, NumError::kSyntax},
      {"1_", 0, NumError::kSyntax},
      {"_1", 0, NumError::kSyntax},
      {"1__0", 0, NumError::kSyntax},
      {" 1", 0, NumError::kSyntax},
      {"1.5", 0, NumError::kSyntax},
      {"--1", 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    // No row expects 7, so an output left unwritten shows up as a mismatch.
    std::int64_t value = 7;
    EXPECT_EQ(ParseInt64(c.text, &value), c.err) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ParseUint64, RefusesSignAndClampsToMaximum) {
  std::uint64_t value = 7;
  EXPECT_EQ(ParseUint64("18446744073709551615", &value), NumError::kNone);
  EXPECT_EQ(value, std::numeric_limits<std::uint64_t>::max());
  // One past the maximum leaves the same value as the maximum itself; only the status tells the
  // two apart.
  EXPECT_EQ(ParseUint64("18446744073709551616", &value), NumError::kRange);
  EXPECT_EQ(value, std::numeric_limits<std::uint64_t>::max());
  // The output still holds the maximum from the call before, so the 0 below proves that the
  // refusal wrote it.
  EXPECT_EQ(ParseUint64("-1", &value), NumError::kSyntax);
  EXPECT_EQ(value, 0u);
}

TEST(Float64, ParseAndFormat) {
  double value = 0;
  EXPECT_EQ(ParseFloat64("1.5", &value), NumError::kNone);
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(ParseFloat64("-2e3", &value), NumError::kNone);
  EXPECT_EQ(value, -2000);
  // The p exponent is a power of two: 1 * 2^4 = 16.
  EXPECT_EQ(ParseFloat64("0x1p4", &value), NumError::kNone);
  EXPECT_EQ(value, 16);
  EXPECT_EQ(ParseFloat64("1e400", &value), NumError::kRange);
  EXPECT_TRUE(std::isinf(value));
  EXPECT_EQ(ParseFloat64("abc", &value), NumError::kSyntax);
  EXPECT_EQ(value, 0);
  // The C library's strtod takes both of these, a nan with a payload and leading blanks; this
  // parser must not.
  EXPECT_EQ(ParseFloat64("nan(1)", &value), NumError::kSyntax);
  EXPECT_EQ(ParseFloat64(" 1", &value), NumError::kSyntax);

  struct Case {
    double value;
    const char* text;
  };
  // The plain form covers 0.0001 and 100000, while 0.00001 and 1e6 already take an exponent of at
  // least two digits. The last row needs 17 significant digits, since fewer would read back as a
  // different double.
  const Case cases[] = {{0, "0"},
                        {1.5, "1.5"},
                        {100000, "100000"},
                        {1e6, "1e+06"},
                        {1234567, "1.234567e+06"},
                        {0.0001, "0.0001"},
                        {0.00001, "1e-05"},
                        {-0.1, "-0.1"},
                        {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat64(c.value), c.text);
  EXPECT_EQ(FormatFloat64(HUGE_VAL), "+Inf");
}

TEST(ParseBool, AcceptedAndRefusedWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool value = false;
    EXPECT_TRUE(ParseBool(word, &value)) << word;
    EXPECT_TRUE(value) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool value = true;
    EXPECT_TRUE(ParseBool(word, &value)) << word;
    EXPECT_FALSE(value) << word;
  }
  // Mixed case such as "tRUE" is refused, so matching is by exact spelling and not case-blind.
  // Starting from true shows that a refusal stores false.
  for (const char* word : {"yes", "", "tRUE", "on"}) {
    bool value = true;
    EXPECT_FALSE(ParseBool(word, &value)) << word;
    EXPECT_FALSE(value) << word;
  }
}

TEST(Duration, ParseAcceptsGoNotation) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds value;
  };
  // Microseconds are accepted with either Unicode letter, the micro sign (C2 B5) or the Greek mu
  // (CE BC). The last row is exactly kMax nanoseconds, which a sum kept in a double would round.
  const Case cases[] = {
      {"0", 0ns},          {"1m30s", 90s},
      {"1.5h", 90min},     {"-1.5h", -90min},
      {"+5s", 5s},         {"300ms", 300ms},
      {"2us", 2us},        {"2\xc2\xb5s", 2us},
      {"2\xce\xbcs", 2us}, {"10ns", 10ns},
      {".5s", 500ms},      {"1h2m3s4ms", 3723004ms},
      {"1.s", 1s},         {"2562047h47m16.854775807s", std::chrono::nanoseconds(kMax)},
  };
  for (const auto& c : cases) {
    std::chrono::nanoseconds value{7};
    EXPECT_TRUE(ParseDuration(c.text, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // Only zero may go without a unit. "9999999999h" is well formed but comes to about 3.6e22 ns,
  // beyond the 64-bit limit of about 9.2e18.
  for (const char* text : {"", "1", "s", "1x", ".s", "-", "1m 30s", "9999999999h", "1.5", "+"}) {
    std::chrono::nanoseconds value{7};
    EXPECT_FALSE(ParseDuration(text, &value)) << text;
    EXPECT_EQ(value, 0ns) << text;
  }
}

TEST(Duration, FormatLargestUnitsFirst) {
  struct Case {
    std::chrono::nanoseconds value;
    const char* text;
  };
  // From a minute up, smaller units are written even when zero ("1h0m0s"); below a second a single
  // unit carries the fraction, so 1500us gives "1.5ms". The kMin row guards the sign handling: its
  // magnitude, 2^63, does not fit a signed 64-bit count, so it cannot simply be negated.
  const Case cases[] = {
      {0ns, "0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {2ms, "2ms"},
      {1500us, "1.5ms"},
      {3us, "3\xc2\xb5s"},
      {999ns, "999ns"},
      {-90s, "-1m30s"},
      {2h + 500ms, "2h0m0.5s"},
      {std::chrono::nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.value), c.text);
}

TEST(Quote, EscapesLikeMessagesNeed) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"");
  // A no-break space is valid UTF-8 but not printable, so it is escaped by code point, whereas the
  // stray byte 0xff above is escaped as a byte.
  EXPECT_EQ(Quote("\xc2\xa0"), "\"\\u00a0\"");
}

}  // namespace
}  // namespace platform::convert
