/*
 * Turns raw request text into the pieces handlers work with, and keeps reply fields in a form that
 * can be written out as they stand. A target is first split at its "?", then the path alone is
 * decoded; the query stays raw until it is split into pairs, each decoded by the same percent
 * decoder. Header lookups compare names through one ASCII case fold, and every stored field passes
 * through Add, which is where line breaks are removed. Apart from the field list inside a Headers
 * object, nothing here holds state.
 */
#include "platform/http/http.h"

#include <algorithm>

namespace platform::http {

namespace {
// ASCII only, as field names are: no locale, no call per byte.
constexpr char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

// The size test has to come first: std::equal reads as many characters of `b` as `a` has.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || FoldAscii(x) == FoldAscii(y);
         });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  // A missing field and one with an empty value look the same here; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del runs before Add copies, so neither view may point into this object's own fields. A
  // replaced field moves to the end of the order.
  Del(name);
  Add(name, value);
}

namespace {
// CR, LF and NUL would end a header line early (or the whole header block)
// and let request input, echoed into a reply field, add fields or a body of
// its own. Like common servers, every field is kept on one line by turning
// them into blanks.
std::string OneLine(std::string_view text) {
  // One blank per character keeps the length: "a\r\nb" becomes "a", two blanks, "b".
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}
}  // namespace

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(OneLine(name), OneLine(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
      // passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/", so a decoded path can have more segments than the raw
      // one.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  // Taken before the scheme search, which would refuse a target without "://".
  if (target == "*") return RequestTarget{"*", "*", ""};
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (char c : target.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  RequestTarget parts;
  std::size_t q = target.find('?');
  parts.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) parts.raw_query = std::string(target.substr(q + 1));
  if (parts.raw_path.empty()) parts.raw_path = "/";
  // "+" stays a plus sign in a path; only queries read it as a blank.
  auto decoded = PercentDecode(parts.raw_path, false);
  if (!decoded) return std::nullopt;
  parts.path = std::move(*decoded);
  return parts;
}

std::map<std::string, std::string> ParseQuery(std::string_view raw_query) {
  std::map<std::string, std::string> query;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    // Advanced before any `continue` below, or a skipped piece would loop forever.
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    // A piece with ";" is refused by the common query syntax; skip it.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    // Decoding after the split keeps escaped separators as data: "a=x%26y" yields "x&y" for "a".
    auto key = PercentDecode(raw_key, true);
    auto value = PercentDecode(raw_value, true);
    if (!key || !value) continue;
    query.try_emplace(*key, *value);  // the first value of a key counts
  }
  return query;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      // An unlisted status still goes out, with an empty reason after its number.
      return "";
  }
}

void PlainError(ResponseWriter& writer, std::string_view text, int status) {
  // Fields come before WriteHeader, since later changes are ignored.
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  writer.Write(body);
}

}  // namespace platform::http
