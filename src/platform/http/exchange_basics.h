// What the HTTP/1.1 and HTTP/2 sessions share about an exchange: who the
// peer is, the "Date" header, which statuses carry a body, and the count
// of running handlers. Header-only: the HTTP/2 fuzz target compiles the
// session's sources without the server library. Internal to the server
// implementation.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/connection_stats.h"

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
