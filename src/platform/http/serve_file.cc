/*
 * Answers a request from an open descriptor, choosing between the whole file, one range, several
 * ranges, or a reply that carries no file bytes. ServeFile drives it: it settles the date
 * conditions first, then lets ParseRange turn the Range header into offsets and lengths within the
 * file, and sends headers before any body. Dates go through ParseHttpDate and FormatHttpDate and
 * are compared in whole seconds, the resolution of an HTTP date. Each path computes its
 * Content-Length before WriteHeader, so the bytes sent afterwards must add up to exactly that
 * number.
 */
#include "platform/http/serve_file.h"

#include <fcntl.h>
#include <time.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

namespace platform::http {

namespace {

// The order matters: FormatHttpDate indexes this table with tm_wday, where Sunday is 0.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
// A position here is a tm_mon value, 0 for January, both when parsing and when formatting.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A run of decimal digits. Values past the int64 range read as the maximum:
// for offsets that is "beyond any file".
std::optional<std::int64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Checked by hand because from_chars would accept a leading minus for a signed type, and a
  // negative offset must not get through.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars leaves `value` untouched at 0, so without this line a huge offset would
  // read as the start of the file.
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Exact, case-sensitive match; -1 when the name is not in the table.
int IndexOf(std::string_view name, const auto& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (name == table[i]) return static_cast<int>(i);
  }
  return -1;
}

// A time at or before the epoch counts as no modification time at all.
bool IsZeroTime(FileTime time) { return time.time_since_epoch().count() <= 0; }

// Drops the fraction: a file changed at 10.7 s compares equal to the date 10 s that the client was
// sent for it.
std::int64_t Seconds(FileTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// One generator per thread needs no lock. The 30 random hex digits are not checked against the
// file's content; a clash is merely very improbable.
std::string RandomBoundary() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary(30, '0');
  for (char& c : boundary) c = kHex[generator() % 16];
  return boundary;
}

// The last position in the header is inclusive: start 0 and length 500 of 1000 bytes gives "bytes
// 0-499/1000". The length must be at least 1.
std::string ContentRange(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

// If-Range keeps the Range only while the file is unchanged. Without entity
// tags a tag can never match, so it drops the Range.
bool IfRangeHolds(std::string_view if_range, std::optional<FileTime> last_modified) {
  if (if_range.empty()) return true;
  if (if_range.front() == '"' || if_range.starts_with("W/")) return false;
  auto date = ParseHttpDate(if_range);
  // Equality, not "no later than": a file with an older time than the client's date is also a
  // different file. An unreadable date or an unknown file time drops the Range too.
  return date && last_modified && !IsZeroTime(*last_modified) &&
         Seconds(*last_modified) == Seconds(*date);
}

// The body is read front to back: the kernel then reads ahead twice as far
// for this descriptor. With only the default window, sendfile's small steps
// leave little of it in flight, and over a network file system each step
// waits for the file server (a FUSE mount served about half of `cat`'s rate).
// Advice only: a descriptor that takes none is served all the same. A body
// within the default window gains nothing from it and saves the call.
void AdviseSequential(int fd, std::int64_t length) {
  constexpr std::int64_t kDefaultReadAhead = 128 * 1024;
  // Offset 0 with length 0 covers the whole file, whatever ranges are sent.
  if (length > kDefaultReadAhead) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Builds all part headers before sending anything, because Content-Length must count them. The
// same strings are written later, so the count and the bytes sent agree.
bool ServeMultipart(ResponseWriter& writer, int fd, std::int64_t size,
                    const std::vector<ByteRange>& ranges, bool head) {
  // Taken before the header is replaced by the multipart type below; each part repeats the file's
  // own type.
  std::string content_type = writer.Header().Get("Content-Type");
  std::string boundary = RandomBoundary();
  std::vector<std::string> part_headers;
  std::int64_t total = 0;
  for (const ByteRange& range : ranges) {
    // The line break before a boundary belongs to the boundary, not to the preceding part's data;
    // the first part has nothing to end.
    std::string part = (part_headers.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    part += "Content-Range: " + ContentRange(range, size) + "\r\n";
    if (!content_type.empty()) part += "Content-Type: " + content_type + "\r\n";
    part += "\r\n";
    total += static_cast<std::int64_t>(part.size()) + range.length;
    part_headers.push_back(std::move(part));
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  total += static_cast<std::int64_t>(closing.size());
  writer.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  writer.Header().Set("Content-Length", std::to_string(total));
  writer.WriteHeader(206);
  if (head) return true;
  AdviseSequential(fd, total);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // A failure midway leaves the promised length unmet, so nothing more is written and the caller
    // learns of it.
    if (!writer.Write(part_headers[i])) return false;
    if (!writer.SendFile(fd, ranges[i].start, ranges[i].length)) return false;
  }
  return writer.Write(closing);
}

}  // namespace

RangeRequest ParseRange(std::string_view header, std::int64_t size) {
  RangeRequest result;
  header = TrimBlanks(header);
  std::size_t equals = header.find('=');
  if (header.empty() || equals == std::string_view::npos ||
      !EqualsIgnoreCase(TrimBlanks(header.substr(0, equals)), "bytes")) {
    return result;  // no Range, or a unit we do not serve
  }
  std::string_view list = header.substr(equals + 1);
  bool any_range = false;
  bool malformed = false;
  std::int64_t requested = 0;
  // The second condition lets an empty list in once: "bytes=" then breaks out with no ranges and
  // ends as unsatisfiable.
  while (!list.empty() || !any_range) {
    std::size_t comma = list.find(',');
    std::string_view range_text = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (range_text.empty()) {
      if (list.empty()) break;
      continue;  // empty list elements are allowed
    }
    // Set before the element is judged, so a list whose elements are all skipped still ends the
    // loop.
    any_range = true;
    std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) {
      malformed = true;
      break;
    }
    std::string_view first = TrimBlanks(range_text.substr(0, dash));
    std::string_view last = TrimBlanks(range_text.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      auto suffix = ParseDigits(last);
      if (!suffix) {
        malformed = true;
        break;
      }
      if (*suffix == 0 || size == 0) continue;  // asks for nothing
      // A suffix counts from the end: "-500" of 1000 bytes gives start 500, length 500. One longer
      // than the file gives all of it.
      std::int64_t length = std::min(*suffix, size);
      range = {size - length, length};
    } else {
      auto start = ParseDigits(first);
      std::optional<std::int64_t> end;
      if (!last.empty()) end = ParseDigits(last);
      // An end before the start, as in "500-400", is malformed, unlike a start beyond the file,
      // which is skipped below.
      if (!start || (!last.empty() && (!end || *end < *start))) {
        malformed = true;
        break;
      }
      if (*start >= size) continue;  // lies beyond the end
      // The end is clamped to the last byte: with 1000 bytes, "900-2000" stops at 999 and has
      // length 100, and "900-" gives the same.
      std::int64_t stop = end ? std::min(*end, size - 1) : size - 1;
      range = {*start, stop - *start + 1};
    }
    // Overlaps count twice: "0-599,400-999" of 1000 bytes asks for 1200 and gets the whole file.
    // The check runs per element, so it also bounds how long the list of ranges can grow the work.
    requested += range.length;
    if (requested > size) {
      // More than the whole resource: serve it plainly rather than
      // multiplying the work.
      return RangeRequest{};
    }
    result.ranges.push_back(range);
  }
  // One malformed element voids the ranges already collected.
  if (malformed || result.ranges.empty()) {
    result.ranges.clear();
    result.kind = RangeRequest::Kind::kUnsatisfiable;
    return result;
  }
  result.kind = RangeRequest::Kind::kPartial;
  return result;
}

std::optional<FileTime> ParseHttpDate(std::string_view input) {
  // Bounds the copy, which is needed because sscanf wants a terminated string and a view need not
  // be one.
  if (input.size() > 64) return std::nullopt;
  std::string text(input);
  // The sizes fit the sscanf widths plus the terminator: at most 15 letters for a day, 3 for a
  // month.
  char day_name[16] = {}, month_name[4] = {};
  // %n does not count towards sscanf's result, so 7 can come back although "GMT" did not match.
  // `used` then stays -1, and comparing it with the text's size rejects both that and trailing
  // characters.
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = -1;
  bool parsed = false;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day_name, &day,
                  month_name, &year, &hour, &minute, &second, &used) == 7 &&
      used == static_cast<int>(text.size()) && IndexOf(day_name, kDays) >= 0) {
    parsed = true;
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  used = -1;
  if (!parsed &&
      std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day_name, &day,
                  month_name, &year, &hour, &minute, &second, &used) == 7 &&
      used == static_cast<int>(text.size()) && IndexOf(day_name, kLongDays) >= 0) {
    // Two-digit years: 94 becomes 1994, 24 becomes 2024.
    year += year >= 69 ? 1900 : 2000;
    parsed = true;
  }
  // asctime: Sun Nov  6 08:49:37 1994
  used = -1;
  if (!parsed &&
      std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day_name, month_name,
                  &day, &hour, &minute, &second, &year, &used) == 7 &&
      used == static_cast<int>(text.size()) && IndexOf(day_name, kDays) >= 0) {
    parsed = true;
  }
  int month = IndexOf(month_name, kMonths);
  // Second 60 admits a leap second; timegm carries it into the next minute.
  if (!parsed || month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      year < 1900) {
    return std::nullopt;
  }
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  time_t seconds = ::timegm(&parts);
  return std::chrono::system_clock::from_time_t(seconds);
}

std::string FormatHttpDate(FileTime time) {
  time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The same file's time again and again (a small file downloaded by many
  // clients): formatted once per thread.
  thread_local time_t last_seconds = -1;
  thread_local std::string last_text;
  if (seconds == last_seconds) return last_text;
  tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  // The names come from the fixed English tables, so the process's locale cannot change them as it
  // could with strftime.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  last_seconds = seconds;
  last_text = text;
  return last_text;
}

// Replies without file bytes (412, 304, 416, HEAD) return true, since no transfer broke off.
bool ServeFile(ResponseWriter& writer, const Request& request, int fd, std::int64_t size,
               std::optional<FileTime> last_modified, std::string_view content_type) {
  Headers& header = writer.Header();
  if (!content_type.empty()) header.Set("Content-Type", content_type);
  bool head = request.method == "HEAD";
  bool get_or_head = head || request.method == "GET";
  // From here on an unset time is like none given: no Last-Modified, no date conditions, and an
  // If-Range date cannot hold.
  if (last_modified && IsZeroTime(*last_modified)) last_modified.reset();

  if (last_modified) {
    header.Set("Last-Modified", FormatHttpDate(*last_modified));
    std::string unmodified_since = request.headers.Get("If-Unmodified-Since");
    if (!unmodified_since.empty()) {
      auto limit = ParseHttpDate(unmodified_since);
      if (limit && Seconds(*last_modified) > Seconds(*limit)) {
        writer.WriteHeader(412);
        return true;
      }
    }
    std::string modified_since = request.headers.Get("If-Modified-Since");
    // If-None-Match takes precedence over the date. As no entity tags are kept here, its presence
    // means the file is sent in full or by range.
    if (get_or_head && !modified_since.empty() && !request.headers.Has("If-None-Match")) {
      auto since = ParseHttpDate(modified_since);
      if (since && Seconds(*last_modified) <= Seconds(*since)) {
        // A 304 has no body, so headers set earlier to describe one are removed.
        header.Del("Content-Type");
        header.Del("Content-Length");
        writer.WriteHeader(304);
        return true;
      }
    }
  }

  header.Set("Accept-Ranges", "bytes");
  RangeRequest ranges;
  std::string range_header = request.headers.Get("Range");
  // When this fails, `ranges` keeps its default kind and the whole file is sent.
  if (get_or_head && !range_header.empty() &&
      IfRangeHolds(request.headers.Get("If-Range"), last_modified)) {
    ranges = ParseRange(range_header, size);
  }

  switch (ranges.kind) {
    case RangeRequest::Kind::kUnsatisfiable:
      // A length set for the file would not fit the error text.
      header.Del("Content-Length");
      header.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(writer, "invalid range: failed to overlap", 416);
      return true;
    case RangeRequest::Kind::kPartial:
      if (ranges.ranges.size() > 1) return ServeMultipart(writer, fd, size, ranges.ranges, head);
      header.Set("Content-Range", ContentRange(ranges.ranges[0], size));
      header.Set("Content-Length", std::to_string(ranges.ranges[0].length));
      writer.WriteHeader(206);
      if (head) return true;
      AdviseSequential(fd, ranges.ranges[0].length);
      return writer.SendFile(fd, ranges.ranges[0].start, ranges.ranges[0].length);
    case RangeRequest::Kind::kWhole:
      break;
  }
  header.Set("Content-Length", std::to_string(size));
  writer.WriteHeader(200);
  if (head) return true;
  AdviseSequential(fd, size);
  return writer.SendFile(fd, 0, size);
}

}  // namespace platform::http
