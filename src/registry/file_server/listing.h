// The JSON listing of a directory of the files directory.
#pragma once

#include <boost/json.hpp>
#include <ctime>
#include <string>

#include "registry/file_server/errors.h"

namespace file_server {

// RFC 3339 date and time in the server's local time zone with its numeric
// offset ("Z" when the offset is zero) and up to nine fractional digits,
// trailing zeros dropped: "2026-12-15T16:04:05.12+01:00".
std::string FormatRfc3339Local(const timespec& time);

struct Listing {
  boost::json::array entries;
  MaybeError error;  // kList
};

// One object per entry of the open directory `dir_fd`, newest first:
// {"dir":…,"name":…,"size":… (not for directories),"time":…}. Symbolic links
// are listed as themselves. `display_path` names the directory in errors.
Listing MakeFileListMap(int dir_fd, const std::string& display_path);

}  // namespace file_server
