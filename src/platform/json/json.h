// The one JSON writer of every reply: compact text whose strings are safe to
// embed in HTML and whose numbers read the same in every client. Parsing is
// Boost.JSON's own (boost::json::parse).
#pragma once

#include <boost/json.hpp>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::json {

// A value that JSON cannot express (NaN, infinities). Its text reads
// "json: unsupported value: NaN".
class UnsupportedValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact JSON text. Object members come in the order the object holds them;
// strings escape <, >, & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028
// \u2029, control characters as \n \r \t or \u00XX, and each byte that is
// not part of valid UTF-8 becomes \ufffd. Throws UnsupportedValueError.
std::string Write(const boost::json::value& value);
// Write followed by a line feed: the form of every JSON reply body.
std::string WriteLine(const boost::json::value& value);

// Appends `text` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);
// The shortest text that reads back as `number`: plain decimal for
// magnitudes in [1e-6, 1e21), else exponent form such as 1e+21 or 1.5e-7.
// Throws UnsupportedValueError for NaN and infinities.
std::string FormatDouble(double number);

// An object whose members come in byte order of the keys, as maps are
// written. `V` must be convertible with boost::json::value_from.
template <class V>
boost::json::object ObjectFromMap(const std::map<std::string, V>& map) {
  boost::json::object object;
  object.reserve(map.size());
  for (const auto& [key, value] : map) object.emplace(key, boost::json::value_from(value));
  return object;
}

// A copy of `value` whose objects, at every depth, hold their members in byte
// order of the keys: how a generic decoded value (a map) is written back.
// For duplicate keys the last one wins, as when decoding into a map.
boost::json::value SortKeys(const boost::json::value& value);

}  // namespace platform::json
