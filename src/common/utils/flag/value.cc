/*
 * Moves option values between text and typed Settings. The boolean, number and duration kinds
 * parse into a local, store that local, and only then report whether the text was accepted, so a
 * reader of the Setting sees one complete value even while the caller gets an error. The string
 * kinds accept any text, and the list kind splits and joins at commas.
 */
#include "common/utils/flag/value.h"

#include "platform/convert/convert.h"

namespace flag {

namespace convert = platform::convert;

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

namespace {

using convert::NumError;

Error NumErrorText(NumError err) {
  switch (err) {
    case NumError::kNone:
      return std::nullopt;
    case NumError::kSyntax:
      return kParseError;
    case NumError::kRange:
      return kRangeError;
  }
  // Reached only by a value outside the cases above, which then counts as a refused text.
  return kParseError;
}

}  // namespace

Error BoolValue::Set(const std::string& text) {
  bool value = false;
  bool ok = convert::ParseBool(text, &value);
  target_->Store(value);
  if (!ok) return kParseError;
  return std::nullopt;
}

std::string BoolValue::String() const { return target_->Get() ? "true" : "false"; }

// A number out of range is stored as the nearest limit, not as 0: "9223372036854775808" leaves
// 9223372036854775807 and returns kRangeError.
Error IntValue::Set(const std::string& text) {
  std::int64_t value = 0;
  NumError err = convert::ParseInt64(text, &value);
  target_->Store(value);
  return NumErrorText(err);
}

Error UintValue::Set(const std::string& text) {
  std::uint64_t value = 0;
  NumError err = convert::ParseUint64(text, &value);
  target_->Store(value);
  return NumErrorText(err);
}

Error FloatValue::Set(const std::string& text) {
  double value = 0;
  NumError err = convert::ParseFloat64(text, &value);
  target_->Store(value);
  return NumErrorText(err);
}

std::string FloatValue::String() const { return convert::FormatFloat64(target_->Get()); }

Error DurationValue::Set(const std::string& text) {
  Duration value{0};
  bool ok = convert::ParseDuration(text, &value);
  target_->Store(value);
  if (!ok) return kParseError;
  return std::nullopt;
}

std::string DurationValue::String() const { return convert::FormatDuration(target_->Get()); }

Error StringValue::Set(const std::string& text) {
  target_->Store(text);
  return std::nullopt;
}

Error StringListValue::Set(const std::string& text) {
  // SplitAt gives one empty part for an empty text, so without this test the list would hold one
  // empty string.
  target_->Store(text.empty() ? std::vector<std::string>{} : SplitAt(text, ','));
  return std::nullopt;
}

std::string StringListValue::String() const {
  std::string out;
  std::vector<std::string> list = target_->Get();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += list[i];
  }
  return out;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string TrimBlanks(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  // Without this return, npos would reach substr as a start position and throw.
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

}  // namespace flag
