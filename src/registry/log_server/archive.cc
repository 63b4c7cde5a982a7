/*
 * Turns a directory into a gzip-compressed tar stream with libarchive. Compress opens the source
 * and the archive, then TarWriter walks the tree and feeds each regular file in by chunks.
 * libarchive returns the compressed blocks through WriteCallback, which hands them to the sink and
 * counts them in a SinkContext. A refusal by the sink is noted there too, so that the libarchive
 * call that fails because of it can be reported as a client that left.
 */
#include "registry/log_server/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace log_server {
namespace {

// The most AddFile reads at once, so memory use does not grow with the size of a file.
constexpr std::size_t kCopyChunk = 256 * 1024;

struct SinkContext {
  // Not owned: the caller's sink must last until Compress has closed the archive.
  const ArchiveSink* sink;
  std::int64_t bytes_out = 0;
  bool sink_failed = false;
};

// Follows libarchive's contract: the number of bytes taken, or -1 to make the write fail. Only
// pieces the sink accepted are counted.
la_ssize_t WriteCallback(struct archive*, void* data, const void* buffer, size_t length) {
  auto* context = static_cast<SinkContext*>(data);
  if (!(*context->sink)(std::string_view(static_cast<const char*>(buffer), length))) {
    context->sink_failed = true;
    return -1;
  }
  context->bytes_out += static_cast<std::int64_t>(length);
  return static_cast<la_ssize_t>(length);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    // A negative descriptor comes from a failed open and has nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error Failed(const std::string& what, const std::string& name, int error_number) {
  return Error{ErrorKind::kArchive, what + " " + name + ": " + std::strerror(error_number)};
}

class TarWriter {
 public:
  TarWriter(struct archive* archive, SinkContext* context,
            platform::budget::ResourceBudget* descriptors)
      : archive_(archive), context_(context), descriptors_(descriptors) {}

  // Archives the entries of the open directory `dir_fd`, named below
  // `prefix`.
  MaybeError WalkDirectory(int dir_fd, const std::string& prefix) {
    // closedir closes the descriptor given to fdopendir, but `dir_fd` is still needed below for
    // fstatat and openat, so the listing works on a duplicate.
    int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return Failed("open", prefix, errno);
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
      ::close(listing_fd);
      return Failed("open", prefix, errno);
    }
    // All names are collected and the listing closed before any entry is visited. This allows
    // sorting, and leaves one open descriptor, not two, for each level while the walk goes deeper.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved at once, because closedir may change errno.
    int listing_error = errno;
    ::closedir(dir);
    if (listing_error != 0) return Failed("read directory", prefix, listing_error);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The prefix is empty at the top, so names get no leading slash: "old" first, then
      // "old/inner.log".
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      struct stat info;
      // A link is reported as itself, not as its target, so it matches neither branch below.
      if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed by retention meanwhile
        return Failed("stat", path, errno);
      }
      if (S_ISDIR(info.st_mode)) {
        // Declared before `sub`, so it is destroyed after it: the budget gets its unit back only
        // once the descriptor is closed. It is kept through the recursion, so a walk three levels
        // down holds three units.
        platform::budget::ResourceBudget::Hold held;
        if (descriptors_ != nullptr && !(held = descriptors_->Take(1))) {
          return Error{ErrorKind::kArchive, std::string(platform::budget::kNoDescriptorLeft)};
        }
        // O_NOFOLLOW is needed although the type was just checked: the name may have been replaced
        // by a link since.
        FdCloser sub(
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return Failed("open", path, errno);
        if (MaybeError error = WalkDirectory(sub.get(), path)) return error;
      } else if (S_ISREG(info.st_mode)) {
        if (MaybeError error = AddFile(dir_fd, name, path, info)) return error;
      }
      // Links, devices, pipes and sockets get no entry.
    }
    return std::nullopt;
  }

 private:
  MaybeError ArchiveError(const std::string& path) {
    // Asked first, since a sink that refused is the real cause, whatever text libarchive has.
    if (context_->sink_failed) return Error{ErrorKind::kArchive, "client went away"};
    const char* text = archive_error_string(archive_);
    return Error{ErrorKind::kArchive, "archive " + path + ": " + (text ? text : "write failed")};
  }

  MaybeError AddFile(int dir_fd, const std::string& name, const std::string& path,
                     const struct stat& walked) {
    FdCloser file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
      // The file went away between the walk's stat and this open; it is left out, as no header has
      // been written for it.
      if (errno == ENOENT) return std::nullopt;
      return Failed("open", path, errno);
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Drops the file type bits and keeps the mode: 0100644 becomes 0644.
    archive_entry_set_perm(entry.get(), walked.st_mode & 07777);
    archive_entry_set_size(entry.get(), walked.st_size);
    archive_entry_set_mtime(entry.get(), walked.st_mtim.tv_sec, walked.st_mtim.tv_nsec);
    archive_entry_set_uid(entry.get(), walked.st_uid);
    archive_entry_set_gid(entry.get(), walked.st_gid);
    if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return ArchiveError(path);
    // The header carries the size seen by the walk: a file that grew is cut
    // there, one that shrank is padded with zeros by the archive writer.
    std::int64_t left = walked.st_size;
    std::int64_t offset = 0;
    while (left > 0) {
      // A file of 300000 bytes takes two reads, 262144 and then 37856.
      ssize_t n =
          ::pread(file.get(), buffer_.data(),
                  static_cast<std::size_t>(std::min<std::int64_t>(left, buffer_.size())), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failed("read", path, errno);
      }
      // The file is now shorter than its header says.
      if (n == 0) break;
      if (archive_write_data(archive_, buffer_.data(), static_cast<std::size_t>(n)) < 0) {
        return ArchiveError(path);
      }
      left -= n;
      offset += n;
    }
    if (archive_write_finish_entry(archive_) != ARCHIVE_OK) return ArchiveError(path);
    return std::nullopt;
  }

  struct archive* archive_;
  SinkContext* context_;
  platform::budget::ResourceBudget* descriptors_;
  // One buffer serves all files; no two are read at the same time.
  std::vector<char> buffer_ = std::vector<char>(kCopyChunk);
};

}  // namespace

CompressResult Compress(const std::string& src, const ArchiveSink& sink,
                        platform::budget::ResourceBudget* descriptors) {
  FdCloser root(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    // Saved before the strings below are built, which could change errno.
    int error_number = errno;
    // With these flags a link or a plain file as source fails with ELOOP or ENOTDIR; both get the
    // same plain cause.
    std::string cause = error_number == ELOOP || error_number == ENOTDIR
                            ? std::string("not a directory")
                            : std::strerror(error_number);
    return {Error{ErrorKind::kArchive, "Unable to tar files - " + cause}, 0};
  }
  SinkContext context{&sink};
  // Declared after `context` so that it is destroyed first: freeing an archive that is still open
  // may call WriteCallback, which uses the context.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> archive(archive_write_new(),
                                                                         archive_write_free);
  archive_write_add_filter_gzip(archive.get());
  archive_write_set_format_pax_restricted(archive.get());
  // Full blocks are only padding on a stream; the last one is kept short.
  archive_write_set_bytes_in_last_block(archive.get(), 1);
  if (archive_write_open2(archive.get(), &context, nullptr, WriteCallback, nullptr, nullptr) !=
      ARCHIVE_OK) {
    const char* text = archive_error_string(archive.get());
    return {Error{ErrorKind::kArchive, text ? text : "cannot start the archive"},
            context.bytes_out};
  }
  TarWriter writer(archive.get(), &context, descriptors);
  MaybeError error = writer.WalkDirectory(root.get(), "");
  // End blocks and the gzip trailer, also after an error.
  archive_write_close(archive.get());
  // The count is read after the close, which sends the last blocks through WriteCallback.
  return {error, context.bytes_out};
}

}  // namespace log_server
