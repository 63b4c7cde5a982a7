/*
 * Builds JSON replies, reports free disk space and reads directories. Success replies run through
 * WriteResponse, which serializes before sending and turns to OutputJsonError when the body has no
 * JSON form; that in turn falls back to an empty plain error. ReadDir opens a path and leaves the
 * reading and sorting to ReadDirAt, which works from an open descriptor and reports failure in the
 * listing's error.
 */
#include "registry/http_common/http_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/utils/flag/flag.h"
#include "platform/json/json.h"

namespace http_common {

boost::json::value ToJson(const StandardResponse& response) {
  return boost::json::object{
      {"status", response.Status}, {"body", response.Body}, {"message", response.Message}};
}

void WriteResponse(platform::http::ResponseWriter& w, const StandardResponse& response,
                   int status) {
  std::string text;
  try {
    // Serialized before the header goes out, so a failure can still choose status 500.
    text = platform::json::WriteLine(ToJson(response));
  } catch (const platform::json::UnsupportedValueError& error) {
    LOG(ERROR) << error.what();
    OutputJsonError(w, error.what(), 500);
    return;
  }
  w.WriteHeader(status);
  w.Write(text);
}

void OutputJsonSuccess(platform::http::ResponseWriter& w, boost::json::value body) {
  WriteResponse(w, StandardResponse{"OK", std::move(body), ""}, 200);
}

void OutputJsonError(platform::http::ResponseWriter& w, const std::optional<std::string>& err,
                     int status) {
  std::string text;
  try {
    // With a null body and a fixed status, only the message can make this throw.
    text = platform::json::Write(ToJson(StandardResponse{"ERROR", nullptr, err.value_or("")}));
  } catch (const platform::json::UnsupportedValueError&) {
    LOG(ERROR) << err.value_or("");
    platform::http::PlainError(w, "", 500);
    return;
  }
  platform::http::PlainError(w, text, status);
}

std::uint64_t GetFreeDiskSpaceInBytes() {
  const flag::Flag* base_path = flag::CommandLine().Lookup("base-path");
  if (base_path == nullptr || !base_path->value) return 0;
  struct statvfs stats {};
  if (::statvfs(base_path->value->String().c_str(), &stats) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Both are widened
  // first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
}

DirListing ReadDir(const std::string& dirname) {
  int fd = ::open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    DirListing listing;
    listing.error = "open " + dirname + ": " + std::strerror(errno);
    return listing;
  }
  DirListing listing = ReadDirAt(fd, dirname);
  ::close(fd);
  return listing;
}

DirListing ReadDirAt(int dir_fd, const std::string& dirname) {
  DirListing listing;
  // A descriptor of its own from the start of the directory: fdopendir takes
  // ownership and reads from the current position.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    listing.error = "open " + dirname + ": " + std::strerror(errno);
    // fdopendir owns the descriptor only on success, so after its failure it is closed here, once
    // errno has been read.
    if (fd >= 0) ::close(fd);
    return listing;
  }
  while (true) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        listing.error = "readdirent " + dirname + ": " + std::strerror(errno);
        // A partial list is never returned.
        listing.entries.clear();
      }
      break;
    }
    // Copied because a later readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry removed between reading and lstat is left out.
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    listing.entries.push_back(FileInfo{std::move(name), static_cast<std::int64_t>(info.st_size),
                                       info.st_mode, info.st_mtim});
  }
  ::closedir(dir);
  if (listing.error) return listing;
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const FileInfo& a, const FileInfo& b) {
              if (a.mod_time.tv_sec != b.mod_time.tv_sec)
                return a.mod_time.tv_sec > b.mod_time.tv_sec;
              if (a.mod_time.tv_nsec != b.mod_time.tv_nsec) {
                return a.mod_time.tv_nsec > b.mod_time.tv_nsec;
              }
              // Names are unique within a directory, so this tie-break makes the order fully
              // determined.
              return a.name < b.name;
            });
  return listing;
}

}  // namespace http_common
