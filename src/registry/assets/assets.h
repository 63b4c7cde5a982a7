// The read-only in-memory file system that holds the server's web pages.
// Pages stay gzip-compressed for the life of the process and are decompressed
// only while an open handle is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/assets/embedded.h"

namespace assets {

enum class ErrorKind {
  kEndOfFile,         // nothing more to read or list
  kNotFound,          // Open of a path that is not in the table
  kInvalidOperation,  // wrong operation for the handle, bad whence or position
  kCorruptContent,    // the stored gzip bytes cannot be decompressed
  kClosed,            // the handle was closed
};

struct Error {
  ErrorKind kind;
  std::string text;
};

// An error, or none on success.
using MaybeError = std::optional<Error>;

bool IsEndOfFile(const MaybeError& error);

using TimePoint = std::chrono::system_clock::time_point;

struct FileMode {
  bool directory = false;
  std::uint32_t permissions = 0;  // 0444 for files, 0755 for directories
};

// What both kinds of record answer.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual const std::string& Name() const = 0;
  virtual std::int64_t Size() const = 0;
  virtual FileMode Mode() const = 0;
  virtual TimePoint ModTime() const = 0;
  virtual bool IsDir() const = 0;
};

using FileInfoPtr = std::shared_ptr<const FileInfo>;

class CompressedFileInfo final : public FileInfo {
 public:
  CompressedFileInfo(std::string name, TimePoint mod_time,
                     std::span<const unsigned char> compressed_content,
                     std::int64_t uncompressed_size);
  const std::string& Name() const override { return name_; }
  std::int64_t Size() const override { return uncompressed_size_; }
  FileMode Mode() const override { return {false, 0444}; }
  TimePoint ModTime() const override { return mod_time_; }
  bool IsDir() const override { return false; }
  // The stored gzip member, as it is.
  std::span<const unsigned char> GzipBytes() const { return compressed_content_; }

 private:
  std::string name_;
  TimePoint mod_time_;
  std::span<const unsigned char> compressed_content_;  // static storage
  std::int64_t uncompressed_size_;
};

class DirInfo final : public FileInfo {
 public:
  DirInfo(std::string name, TimePoint mod_time, std::vector<FileInfoPtr> entries);
  const std::string& Name() const override { return name_; }
  std::int64_t Size() const override { return 0; }
  FileMode Mode() const override { return {true, 0755}; }
  TimePoint ModTime() const override { return mod_time_; }
  bool IsDir() const override { return true; }
  const std::vector<FileInfoPtr>& Entries() const { return entries_; }

 private:
  std::string name_;
  TimePoint mod_time_;
  std::vector<FileInfoPtr> entries_;
};

enum Whence : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

struct ReadResult {
  std::size_t count = 0;
  MaybeError error;  // end-of-file may come with a non-zero count
};

struct SeekResult {
  std::int64_t position = 0;
  MaybeError error;
};

struct ReaddirResult {
  std::vector<FileInfoPtr> entries;
  MaybeError error;
};

// An open handle: a directory or a file. Each handle is used by one thread.
class File {
 public:
  virtual ~File() = default;
  virtual ReadResult Read(std::span<char> buffer) = 0;
  virtual SeekResult Seek(std::int64_t offset, int whence) = 0;
  virtual MaybeError Close() = 0;
  // count > 0: at most count entries, end-of-file when none remain;
  // count <= 0: all remaining entries, never end-of-file.
  virtual ReaddirResult Readdir(int count) = 0;
  virtual FileInfoPtr Stat() const = 0;

  const std::string& Name() const { return Stat()->Name(); }
  std::int64_t Size() const { return Stat()->Size(); }
  FileMode Mode() const { return Stat()->Mode(); }
  TimePoint ModTime() const { return Stat()->ModTime(); }
  bool IsDir() const { return Stat()->IsDir(); }
};

struct OpenResult {
  std::unique_ptr<File> file;  // null on error
  MaybeError error;
};

// A map from cleaned absolute paths to records; never changed after
// construction, so Open needs no lock.
class FS {
 public:
  // A flat file system: the root "/" listing the pages in the given order.
  // The root's modification time is the latest of its pages'.
  explicit FS(std::span<const EmbeddedPage> pages);

  // `name` is taken relative to the root and cleaned lexically first, so
  // "index.html", "/index.html" and "/a/../index.html" are the same page.
  OpenResult Open(std::string_view name) const;

 private:
  std::map<std::string, FileInfoPtr, std::less<>> entries_;
};

// "/" + name, cleaned: repeated separators collapsed, "." removed, ".."
// resolved without going above the root, no trailing separator.
std::string CleanPath(std::string_view name);

// The server's pages, "index.html" and "viewer.html", built on first use.
const FS& Assets();

}  // namespace assets
