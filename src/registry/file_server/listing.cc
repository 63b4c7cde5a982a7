/*
 * Turns one directory's entries into a JSON array. The entries come already sorted from ReadDirAt
 * and keep that order; each modification time passes through the formatter, which reads the
 * process's time zone. A failed read yields an error and an empty array.
 */
#include "registry/file_server/listing.h"

#include <cstdio>
#include <cstdlib>

#include "registry/http_common/http_common.h"

namespace file_server {

std::string FormatRfc3339Local(const timespec& time) {
  std::tm local{};
  // A year too large for std::tm falls back to the bare count of seconds.
  if (::localtime_r(&time.tv_sec, &local) == nullptr) return std::to_string(time.tv_sec);
  char text[80];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, n);
  if (time.tv_nsec > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", static_cast<long>(time.tv_nsec));
    // Some digit is nonzero here, so trimming stops before the point: 120000000 gives .120000000,
    // then .12.
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[16];
  // The sign is printed apart: -18000 gives 300 minutes, then -05:00.
  long minutes = std::labs(offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + zone;
}

Listing MakeFileListMap(int dir_fd, const std::string& display_path) {
  Listing listing;
  http_common::DirListing dir = http_common::ReadDirAt(dir_fd, display_path);
  if (dir.error) {
    listing.error = Error{Errc::kList, *dir.error};
    return listing;
  }
  listing.entries.reserve(dir.entries.size());
  for (const http_common::FileInfo& info : dir.entries) {
    boost::json::object entry;
    entry["dir"] = info.IsDir();
    entry["name"] = info.name;
    if (!info.IsDir()) entry["size"] = info.size;
    entry["time"] = FormatRfc3339Local(info.mod_time);
    listing.entries.emplace_back(std::move(entry));
  }
  return listing;
}

}  // namespace file_server
