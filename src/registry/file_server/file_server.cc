/*
 * Stores uploads into and serves downloads from one directory tree under /files/. An upload first
 * takes a slot and a share of the descriptor budget, then its multipart parts are appended one
 * after another to files below the root. A download takes one descriptor from the same budget and
 * answers with a listing or the file's bytes. Both paths hand failures back as an optional error,
 * which the outer handler turns into a JSON reply, so the inner functions never write an error
 * themselves.
 */
#include "registry/file_server/file_server.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/http/serve_file.h"
#include "platform/json/json.h"
#include "platform/logging/info_line.h"
#include "platform/multipart/multipart.h"
#include "registry/file_server/append.h"
#include "registry/file_server/beneath.h"
#include "registry/file_server/listing.h"
#include "registry/file_server/unique_fd.h"
#include "registry/http_common/http_common.h"

namespace file_server {

namespace {

constexpr std::string_view kPrefix = "/files";
constexpr char kNotFound[] = "not found";
// What an upload holds while its body streams in: the files directory, the
// directory of the part's file and the file.
constexpr std::size_t kUploadDescriptors = 3;

// The request path after "/files": "/" for the files directory itself.
std::string_view LocationOf(const platform::http::Request& r) {
  // "/files/a/b" gives "/a/b". The result is a view into the request's path and must not outlive
  // the request.
  std::string_view path = r.path;
  return path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : std::string_view{};
}

// Failures of a lookup that mean nothing is there for this request: missing,
// a file where a directory was expected, or a link leading out of the tree.
bool MeansNotThere(int err) {
  // ENXIO is also what opening a socket file gives.
  return err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP || err == ENXIO;
}

platform::http::FileTime ToFileTime(const timespec& time) {
  return platform::http::FileTime(std::chrono::duration_cast<platform::http::FileTime::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

}  // namespace

// Dropping the leading slash of `files_dir` keeps it below the base, since joining an absolute
// path would replace the base: "/srv" and "/files/" give "/srv/files". Two empty inputs give ".".
std::string JoinFilesDir(const std::string& base_path, const std::string& files_dir) {
  std::filesystem::path relative = std::filesystem::path(files_dir).relative_path();
  std::string joined = (std::filesystem::path(base_path) / relative).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? "." : joined;
}

std::size_t DefaultMaxUploads() {
  struct rlimit limit {};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                                  : static_cast<std::size_t>(limit.rlim_cur);
  }
  // One upload for every 32 descriptors, within 8 to 128: a limit of 1024 gives 32, a limit of 100
  // would give 3 and is raised to 8, and an unlimited one ends at 128.
  return std::clamp<std::size_t>(descriptors / 32, 8, 128);
}

// An unset function, a zero cap and a null budget mean "use the default". `root_` is built from
// the stored settings, because the parameter has been moved from by then; this needs `settings_`
// to be declared before `root_`.
FileServer::FileServer(FileServerSettings settings)
    : settings_(std::move(settings)), root_(settings_.files_dir) {
  if (!settings_.free_disk_space) settings_.free_disk_space = http_common::GetFreeDiskSpaceInBytes;
  if (settings_.max_uploads == 0) settings_.max_uploads = DefaultMaxUploads();
  if (settings_.descriptors == nullptr)
    settings_.descriptors = &platform::budget::ResourceBudget::Process();
}

// The handlers capture `this`, so the server must stay alive and in place for as long as the
// router can call them.
void FileServer::RegisterRoutes(platform::router::Router& router) {
  router.PathPrefix("/files/")
      .Methods({"POST"})
      .Name("upload_file")
      .HandlerFunc([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
        handleFileUpload(w, r);
      });
  router.PathPrefix("/files/")
      .Methods({"GET"})
      .Name("download_file")
      .HandlerFunc([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
        handleFileServe(w, r);
      });
}

// Puts in the slash that a location may lack: "a" and "/a" both become "<files_dir>/a".
std::string FileServer::displayPath(std::string_view location) const {
  std::string path = settings_.files_dir;
  if (!location.empty() && location.front() != '/') path += '/';
  path += location;
  return path;
}

void FileServer::handleFileUpload(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // A slot for this upload, given back when the reply is written.
  struct Slot {
    std::atomic<std::size_t>& count;
    ~Slot() { --count; }
  } slot{uploads_};
  // Counting before comparing means two requests cannot both take the last slot. A refused upload
  // is counted too, and `slot` takes it off again on return: with a cap of 2, the third request
  // raises the count to 3, is refused and leaves it at 2.
  if (++uploads_ > settings_.max_uploads) {
    LOG(WARNING) << "upload refused: " << settings_.max_uploads << " uploads in progress";
    http_common::OutputJsonError(w, "too many uploads in progress; try again later",
                                 HttpStatus(Errc::kTooMany));
    return;
  }
  // Held until this function returns, so it covers the whole transfer.
  platform::budget::ResourceBudget::Hold held = settings_.descriptors->Take(kUploadDescriptors);
  if (!held) {
    LOG(WARNING) << "upload refused: no descriptor left";
    http_common::OutputJsonError(w, std::string(platform::budget::kNoDescriptorLeft),
                                 HttpStatus(Errc::kNoDescriptor));
    return;
  }
  if (MaybeError error = receiveUpload(r)) {
    http_common::OutputJsonError(w, error->message, HttpStatus(error->kind));
    return;
  }
  http_common::OutputJsonSuccess(w);
}

// Stores the parts in the order they arrive and stops at the first failure; files from earlier
// parts stay. A body without any storable part counts as success.
MaybeError FileServer::receiveUpload(platform::http::Request& r) {
  std::string_view location = LocationOf(r);
  auto dir_elements = SplitLocation(location);
  if (!dir_elements) return Error{Errc::kBadLocation, "invalid location"};

  // A missing or negative length counts as 0 and passes the space check; a disk that fills up
  // later then shows as a failed write.
  std::uint64_t declared =
      r.content_length && *r.content_length > 0 ? static_cast<std::uint64_t>(*r.content_length) : 0;
  std::uint64_t free_space = settings_.free_disk_space();
  LOG(INFO) << "free space:" << free_space;
  if (declared > free_space) {
    LOG(ERROR) << "insufficient space " << free_space << " for " << declared;
    return Error{Errc::kNoSpace, "not enough disk space"};
  }

  std::error_code error;
  std::string boundary =
      platform::multipart::BoundaryFromContentType(r.headers.Get("Content-Type"), error);
  if (error) return Error{Errc::kBadBody, error.message()};
  platform::multipart::Reader reader(*r.body, boundary);

  UniqueFd root;  // opened with the first stored part
  platform::multipart::Part part;
  for (;;) {
    if (!reader.NextPart(part, error)) {
      if (error) return Error{Errc::kReadPart, error.message()};
      return std::nullopt;
    }
    // Parts without a field name or file name are passed over and do not fail the upload.
    if (part.form_name.empty() || part.filename.empty()) continue;
    std::optional<std::string> name = LastElement(part.filename);
    if (!name) continue;
    LOG(INFO) << "Filename: " << *name;

    // Done once per request and only when there is something to store, so an upload without files
    // does not create the directory.
    if (root.get() < 0) {
      std::error_code mkdir_error;
      // True only when a directory was really created. A failure is not examined here, because the
      // open below then fails and reports it.
      if (std::filesystem::create_directories(settings_.files_dir, mkdir_error)) {
        // The new files directory must persist with the first file in it.
        std::filesystem::path parent =
            std::filesystem::path(settings_.files_dir).lexically_normal().parent_path();
        UniqueFd parent_fd(
            ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent_fd.get() >= 0) ::fsync(parent_fd.get());
      }
      root.reset(::open(settings_.files_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (root.get() < 0) {
        return Error{OpenFailure(errno), SystemText(errno, "open", settings_.files_dir)};
      }
    }
    // Kept open until the part is stored, as this is the descriptor that gets synced when the file
    // is new.
    UniqueFd dir(MakeDirsBeneath(root.get(), *dir_elements, 0777));
    std::vector<std::string> file_elements = *dir_elements;
    file_elements.push_back(*name);
    std::string path = displayPath(location);
    if (path.back() != '/') path += '/';
    path += *name;
    if (dir.get() < 0) {
      int err = errno;
      LOG(INFO) << "error while opening file";
      Error failure{OpenFailure(err), SystemText(err, "open", path)};
      LOG(ERROR) << failure.message;
      return failure;
    }
    LOG(INFO) << path;

    // The file is opened from the root again with all its elements; `path` serves only for
    // messages.
    AppendResult appended =
        AppendMissingTail(root.get(), file_elements, reader.PartBody(), path, settings_.lock_wait);
    if (appended.error) {
      if (appended.error->kind == Errc::kOpen) LOG(INFO) << "error while opening file";
      if (appended.error->kind == Errc::kSize) LOG(INFO) << "error while checking file size";
      if (appended.error->kind == Errc::kBusy) LOG(INFO) << "file locked by another upload";
      LOG(ERROR) << appended.error->message;
      return appended.error;
    }
    if (appended.existing > 0) LOG(INFO) << "seeking in file";
    // The new name must persist as well as the bytes.
    if (appended.created && ::fsync(dir.get()) != 0) {
      Error failure{Errc::kCopy, SystemText(errno, "fsync", displayPath(location))};
      LOG(ERROR) << failure.message;
      return failure;
    }
    LOG(INFO) << "bytes written: " << appended.appended;
  }
}

void FileServer::handleFileServe(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // An error comes back only while nothing has been written to `w`, so the status can still be
  // chosen here.
  if (MaybeError error = serve(w, r)) {
    http_common::OutputJsonError(w, error->message, HttpStatus(error->kind));
  }
}

MaybeError FileServer::serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::string_view location = LocationOf(r);
  std::string path = displayPath(location);
  platform::logging::InfoLine(__FILE__, __LINE__, path);  // glog's line, once per download
  auto elements = SplitLocation(location);
  if (!elements) return Error{Errc::kNotFound, kNotFound};

  // The file counts under the process's descriptor budget while this
  // download holds it, so downloads that clients never read cannot take
  // the descriptors that new connections and other requests need.
  platform::budget::ResourceBudget::Hold held = settings_.descriptors->Take(1);
  if (!held) return Error{Errc::kNoDescriptor, std::string(platform::budget::kNoDescriptorLeft)};
  UniqueFd file;
  // The first pass may use the root that is already held; only a "not there" result leads to a
  // second pass with a fresh one. The shared pointer keeps the descriptor alive during the open
  // even if another request replaces the held root.
  for (bool fresh : {false, true}) {
    std::shared_ptr<const UniqueFd> root = root_.Get(fresh);
    if (!root) {
      if (MeansNotThere(errno)) return Error{Errc::kNotFound, kNotFound};
      return Error{Errc::kInternal, SystemText(errno, "open", settings_.files_dir)};
    }
    // O_NONBLOCK: a FIFO placed in the tree must not stall the request.
    file = UniqueFd(OpenBeneath(root->get(), *elements, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Not there may mean there in a files directory made since the one held.
    if (file.get() >= 0 || !MeansNotThere(errno)) break;
  }
  if (file.get() < 0) {
    if (MeansNotThere(errno)) return Error{Errc::kNotFound, kNotFound};
    if (OpenFailure(errno) == Errc::kNoDescriptor)
      return Error{Errc::kNoDescriptor, std::string(platform::budget::kNoDescriptorLeft)};
    return Error{Errc::kInternal, SystemText(errno, "open", path)};
  }
  // Asks the open descriptor and not the path, so what is checked is what gets served even if the
  // name is replaced meanwhile.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return Error{Errc::kInternal, SystemText(errno, "stat", path)};

  if (S_ISDIR(info.st_mode)) {
    Listing listing = MakeFileListMap(file.get(), path);
    if (listing.error) {
      LOG(ERROR) << listing.error->message;
      return listing.error;
    }
    // The text is complete before the 200 goes out, so a failed listing can still be answered with
    // an error status.
    std::string text = platform::json::WriteLine(listing.entries);
    w.WriteHeader(200);
    w.Write(text);
    return std::nullopt;
  }
  // A FIFO or device that could be opened is answered as if nothing were there.
  if (!S_ISREG(info.st_mode)) return Error{Errc::kNotFound, kNotFound};
  // Must be finished with the descriptor when it returns, because `file` and its budget share end
  // with this function.
  platform::http::ServeFile(w, r, file.get(), info.st_size, ToFileTime(info.st_mtim),
                            "application/octet-stream");
  return std::nullopt;
}

}  // namespace file_server
