/*
 * Appends the prefix piece by piece to the caller's string: severity, date and time, microseconds,
 * thread id, base name and line number. The slow pieces are kept in thread_local caches, so
 * threads share no state here and need no lock.
 */
#include "platform/logging/line_prefix.h"

#include <glog/logging.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform::logging::internal {

std::string_view BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void AppendLinePrefix(std::string& out, char severity, const timeval& now, const char* file,
                      int line) {
  struct Stamp {
    // No real time matches -1, so a thread's first call fills the cache.
    time_t second = -1;
    bool utc = false, year = false;
    char text[32] = {};
    int length = 0;
  };
  thread_local Stamp stamp;
  // Both flags are part of the cache key, so changing one takes effect within the same second.
  if (now.tv_sec != stamp.second || FLAGS_log_utc_time != stamp.utc ||
      FLAGS_log_year_in_prefix != stamp.year) {
    stamp.second = now.tv_sec;
    stamp.utc = FLAGS_log_utc_time;
    stamp.year = FLAGS_log_year_in_prefix;
    std::tm parts{};
    if (stamp.utc) {
      ::gmtime_r(&stamp.second, &parts);
    } else {
      ::localtime_r(&stamp.second, &parts);
    }
    char year[8] = "";
    if (stamp.year) std::snprintf(year, sizeof year, "%04d", 1900 + parts.tm_year);
    stamp.length =
        std::snprintf(stamp.text, sizeof stamp.text, "%s%02d%02d %02d:%02d:%02d.", year,
                      1 + parts.tm_mon, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  thread_local const std::string thread_id = [] {
    char text[16];
    int n = std::snprintf(text, sizeof text, " %5u ", static_cast<unsigned>(::gettid()));
    return std::string(text, static_cast<std::size_t>(n));
  }();
  out += severity;
  out.append(stamp.text, static_cast<std::size_t>(stamp.length));
  char micros[6];
  // Fills the digits from the right, which keeps leading zeros: 42 becomes 000042.
  for (long value = now.tv_usec, i = 5; i >= 0; --i, value /= 10)
    micros[i] = static_cast<char>('0' + value % 10);
  out.append(micros, sizeof micros);
  out += thread_id;
  out += BaseName(file);
  out += ':';
  char number[16];
  // to_chars writes no terminator; the returned end pointer bounds the append.
  out.append(number, std::to_chars(number, number + sizeof number, line).ptr);
  out += "] ";
}

}  // namespace platform::logging::internal
