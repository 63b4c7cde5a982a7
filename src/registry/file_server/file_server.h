// The file service: upload (resumable by sending the whole file again),
// download with byte ranges, and JSON listings of one directory tree, the
// files directory, under the path prefix /files/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/budget/resource_budget.h"
#include "platform/http/http.h"
#include "platform/router/router.h"
#include "registry/file_server/errors.h"
#include "registry/file_server/root_directory.h"

namespace file_server {

struct FileServerSettings {
  // The files directory; created with missing parents by the first upload.
  std::string files_dir;
  // Bytes free for uploads; a body declared larger is refused (507).
  std::function<std::uint64_t()> free_disk_space;
  // How long an upload waits for another upload of the same file to finish
  // before it is refused (429).
  std::chrono::milliseconds lock_wait{std::chrono::seconds(5)};
  // Uploads in progress at once; beyond them an upload is refused (503)
  // before its body is read. 0: DefaultMaxUploads().
  std::size_t max_uploads = 0;
  // Where a download's file and an upload's descriptors (the files
  // directory, the target's directory and the target) count while they are
  // held; when it has none left the request gets 503 before anything is
  // read or created. Null: the process's budget. Must outlive the server.
  platform::budget::ResourceBudget* descriptors = nullptr;
};

// The cap on uploads in progress that max_uploads 0 stands for: each holds a
// thread, three descriptors (counted in the descriptor budget) and a copy
// buffer, so a thirty-second of the descriptor limit (RLIMIT_NOFILE), at
// least 8 and at most 128.
std::size_t DefaultMaxUploads();

// `base_path` joined with `files_dir` lexically: a files_dir beginning with
// "/" still lies under the base path ("." and "/files" give "files").
std::string JoinFilesDir(const std::string& base_path, const std::string& files_dir);

class FileServer {
 public:
  explicit FileServer(FileServerSettings settings);

  const std::string& GetFilesDir() const { return settings_.files_dir; }

  // POST /files/… ("upload_file") and GET /files/… ("download_file"). The
  // server must outlive `router`.
  void RegisterRoutes(platform::router::Router& router);

  // Every part with a form name and a file name is appended to the file of
  // its name's last element in the directory the path names: only the bytes
  // beyond the stored length. The reply (200) comes after the data is synced.
  void handleFileUpload(platform::http::ResponseWriter& w, platform::http::Request& r);
  // The file the path names (ranges, conditional requests), or the listing
  // of the directory it names, or 404 "not found".
  void handleFileServe(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  MaybeError receiveUpload(platform::http::Request& r);
  MaybeError serve(platform::http::ResponseWriter& w, platform::http::Request& r);
  // The full path of `location` for logs and error texts.
  std::string displayPath(std::string_view location) const;

  FileServerSettings settings_;
  RootDirectory root_;                   // for downloads
  std::atomic<std::size_t> uploads_{0};  // in progress
};

}  // namespace file_server
