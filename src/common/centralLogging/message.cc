/*
 * Converts log lines and events to text and JSON, and builds them from decoded JSON values. Both
 * readers check the kind of a value before using it, and KindName supplies the word for what was
 * found when they answer with a kDecode error. Event text is made in three steps: numbers are
 * converted, keys are sorted, and the result is written out.
 */
#include "common/centralLogging/message.h"

#include "common/centralLogging/line_escape.h"
#include "platform/json/json.h"

namespace centralLogging {
namespace {

// Signed, unsigned and floating-point numbers share the default branch, so -3, 3 and 2.5 are all
// called "number" in an error.
const char* KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// Every number as a double, as a reader that knows no integers sees it.
boost::json::value NumbersAsDoubles(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      // Integers beyond 2^53 can be rounded here: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(NumbersAsDoubles(item));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      out.reserve(value.get_object().size());
      for (const auto& member : value.get_object()) {
        out.insert_or_assign(member.key(), NumbersAsDoubles(member.value()));
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

std::string Message::Format() const {
  // Line breaks are escaped in every field, so no field can start a line
  // of its own (a poster's host or machine name, say).
  std::string line;
  // The 5 counts the fixed characters: two for " (", two for ") " and one for the last blank. It
  // is only a first size; the string still grows if escaping lengthens a field.
  line.reserve(Host.size() + MachineName.size() + Content.size() + 5);
  line.append(EscapeLineBreaks(Host))
      .append(" (")
      .append(EscapeLineBreaks(MachineName))
      .append(") ")
      .append(EscapeLineBreaks(Content))
      .append(" ");
  return line;
}

boost::json::object ToJson(const Message& message) {
  boost::json::object object;
  object.reserve(4);
  object.emplace("machine_name", message.MachineName);
  object.emplace("service", message.Service);
  object.emplace("host", message.Host);
  object.emplace("content", message.Content);
  return object;
}

MaybeError MessageFromJson(const boost::json::value& value, Message& out) {
  if (!value.is_object()) {
    return Error{ErrorKind::kDecode,
                 std::string("json: cannot read ") + KindName(value) + " as a log message"};
  }
  // Filled separately and moved into `out` only after all four fields pass. A failed read
  // therefore leaves `out` untouched, and a good one empties the fields whose keys are absent.
  Message message;
  const struct {
    const char* key;
    std::string Message::*field;
  } fields[] = {{"machine_name", &Message::MachineName},
                {"service", &Message::Service},
                {"host", &Message::Host},
                {"content", &Message::Content}};
  for (const auto& [key, field] : fields) {
    const boost::json::value* member = value.get_object().if_contains(key);
    // A null member counts as absent, not as a wrong kind.
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) {
      return Error{ErrorKind::kDecode, std::string("json: cannot read ") + KindName(*member) +
                                           " as the string field \"" + key + "\""};
    }
    message.*field = std::string(member->get_string());
  }
  out = std::move(message);
  return std::nullopt;
}

std::string Event::Format() const {
  // The flag, not an empty `data_`, decides this, so an event made from an object without members
  // is not written as "null".
  if (null_) return "null";
  try {
    return platform::json::Write(platform::json::SortKeys(NumbersAsDoubles(data_)));
  } catch (const std::exception&) {
    return "";
  }
}

MaybeError EventFromJson(const boost::json::value& value, Event& out) {
  if (value.is_null()) {
    out = Event();
    return std::nullopt;
  }
  if (!value.is_object()) {
    return Error{ErrorKind::kDecode,
                 std::string("json: cannot read ") + KindName(value) + " as an event object"};
  }
  // The members are copied, so the event does not depend on `value` afterwards.
  out = Event(value.get_object());
  return std::nullopt;
}

}  // namespace centralLogging
