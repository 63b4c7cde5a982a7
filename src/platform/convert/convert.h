// Text conversions: number and duration literals as the option set reads
// them (decimal, hexadecimal, octal and binary integers; "1m30s"), and the
// double-quoted form messages use for text that came from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::convert {

enum class NumError { kNone, kSyntax, kRange };

// Signed 64-bit literal: optional sign, then decimal, 0x hex, 0o or leading-0
// octal, 0b binary; "_" may separate digits. A syntax error leaves 0, an
// out-of-range value the nearest 64-bit bound.
NumError ParseInt64(std::string_view text, std::int64_t* out);
// As ParseInt64 without a sign; out of range leaves the largest value.
NumError ParseUint64(std::string_view text, std::uint64_t* out);
// 64-bit float literal (decimal, exponent, 0x with p exponent, inf, nan).
// A syntax error leaves 0; overflow leaves an infinity.
NumError ParseFloat64(std::string_view text, double* out);
// Shortest text that reads back as the same value; exponent form for very
// large or small magnitudes ("1e+06", "1e-05").
std::string FormatFloat64(double value);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
bool ParseBool(std::string_view text, bool* out);

// Decimal numbers with unit suffixes (ns, us, µs, ms, s, m, h), optionally
// signed: "1m30s", "-1.5h", "0". On failure *out is 0 and false is returned.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);
// Largest units first: "1h0m0s", "1m30s", "1.5s", "2ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds value);

// Double-quoted with backslash escapes for quotes, backslashes, control and
// non-printable characters and invalid UTF-8 bytes.
std::string Quote(std::string_view text);

}  // namespace platform::convert
