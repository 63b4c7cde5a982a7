// The reply envelope of the registry API, the file service and the log
// service, their error reply, and two helpers those endpoints share.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace http_common {

struct StandardResponse {
  std::string Status;       // "OK", "ERROR" or "FAIL"
  boost::json::value Body;  // null when there is none
  std::string Message;      // empty when there is none
};

// {"status":…,"body":…,"message":…}, all three always present.
boost::json::value ToJson(const StandardResponse& response);

// Writes the envelope as one JSON line with `status`; adds no header (the
// content type comes from the router's JsonHeader). A body that cannot be
// written as JSON turns into the error reply of OutputJsonError with 500.
void WriteResponse(platform::http::ResponseWriter& w, const StandardResponse& response, int status);
// The success reply: status 200, {"status":"OK","body":body,"message":""}.
void OutputJsonSuccess(platform::http::ResponseWriter& w, boost::json::value body = nullptr);
// The error reply: the envelope with status "ERROR" and `err` (or "") as
// message, sent as plain text with `status`.
void OutputJsonError(platform::http::ResponseWriter& w, const std::optional<std::string>& err,
                     int status);

// Bytes available to unprivileged users on the file system of the option
// base-path; 0 when that cannot be told.
std::uint64_t GetFreeDiskSpaceInBytes();

// One directory entry as lstat describes it (a symbolic link is the link).
struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  mode_t mode = 0;
  timespec mod_time{};
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

struct DirListing {
  std::vector<FileInfo> entries;     // newest first
  std::optional<std::string> error;  // set when the listing failed; entries empty
};

// The entries of `dirname` (without "." and ".."), newest modification
// first; entries with equal times in name order.
DirListing ReadDir(const std::string& dirname);
// The same for the directory open as `dir_fd` (not closed; it may be read
// again), so a caller that resolved the directory safely lists exactly that
// one. `dirname` only names it in error texts.
DirListing ReadDirAt(int dir_fd, const std::string& dirname);

}  // namespace http_common
