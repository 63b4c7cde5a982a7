// What the HTTP/1.1 and HTTP/2 sessions share about an exchange: who the
// peer is, the "Date" header, which statuses carry a body, a handler's
// declared reply length, and the count
// of running handlers. Header-only: the HTTP/2 fuzz target compiles the
// session's sources without the server library. Internal to the server
// implementation.
#pragma once

#include <time.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/connection_stats.h"
#include "platform/http/http.h"

namespace platform::http::internal {

struct ConnectionInfo {
  std::string remote_addr;
  bool tls = false;
  std::vector<std::string> peer_certificates;
};

// "Date" header value for now, refreshed at most once a second per thread.
inline std::string_view HttpDateNow() {
  thread_local time_t cached_second = -1;
  thread_local char text[64];
  time_t now = ::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm parts{};
    ::gmtime_r(&now, &parts);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    cached_second = now;
  }
  return text;
}

inline bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// A Content-Length value: a non-negative decimal number, else nothing.
inline std::optional<std::int64_t> ParseContentLength(std::string_view text) {
  std::int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The reply length a handler set in `header`; a Content-Length that does
// not parse is removed rather than sent.
inline std::optional<std::int64_t> DeclaredLength(Headers& header) {
  if (!header.Has("Content-Length")) return std::nullopt;
  auto length = ParseContentLength(header.Get("Content-Length"));
  if (!length) header.Del("Content-Length");
  return length;
}

// Counts a running handler in the server's stats for its lifetime.
class InProgress {
 public:
  explicit InProgress(ConnectionStats* stats) : stats_(stats) {
    if (stats_) stats_->requests_in_progress.fetch_add(1, std::memory_order_relaxed);
  }
  ~InProgress() {
    if (stats_) stats_->requests_in_progress.fetch_sub(1, std::memory_order_relaxed);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  ConnectionStats* stats_;
};

}  // namespace platform::http::internal
