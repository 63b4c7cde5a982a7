// The template store on disk: its layout, the four store settings and the
// primitives through which every other module reads and changes it.
//
// Layout under basePath: vmDirPath/<id>/<N>/ (complete versions),
// vmDirPath/<id>/<N>.upload/ (a version being uploaded, with ".progress"),
// imagesDirPath/<image>, stateFileDirPath/<state>, ".registry_temp/" (staging
// for removals) and ".registry_lock" (the store lock, see store_lock.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utils/flag/flag.h"
#include "common/utils/result.h"

namespace storage_driver {

// Store settings (options base-path, vm-dir-path, image-dir-path,
// state-file-dir-path). Read at every call; set once before the store is used.
extern flag::Setting<std::string> basePath;
extern flag::Setting<std::string> vmDirPath;
extern flag::Setting<std::string> imagesDirPath;
extern flag::Setting<std::string> stateFileDirPath;

inline constexpr char kDefaultBasePath[] = ".";
inline constexpr char kDefaultVmDirPath[] = "vm_dir";
inline constexpr char kDefaultImagesDirPath[] = "images_dir";
inline constexpr char kDefaultStateFileDirPath[] = "state_file_dir";

// Fixed names inside the store.
inline constexpr char kTagFile[] = "tag";
inline constexpr char kImagesList[] = "images";
inline constexpr char kStateFilesList[] = "state_files";
inline constexpr char kSizeFile[] = "size";
inline constexpr char kTmpSizePrefix[] = "tmpsize_";
inline constexpr char kProgressFile[] = ".progress";
inline constexpr char kUploadSuffix[] = ".upload";
inline constexpr char kStagingDir[] = ".registry_temp";

// An error is a value with a text. `code` holds the system error when there
// is one (callers test NotExist() rather than the text).
struct Error {
  std::error_code code;
  std::string text;
  bool NotExist() const { return code == std::errc::no_such_file_or_directory; }
};
using MaybeError = std::optional<Error>;

// A value or an error.
template <class T>
using Result = utils::Result<T, Error>;

// Largest file ReadAll takes into memory.
inline constexpr std::size_t kSmallFileLimit = 16 * 1024 * 1024;

// Builds an Error from errno-style `err`: "<op> <path>: <system text>".
Error SystemError(int err, std::string_view op, std::string_view path);

// An open file of the store (owns its descriptor).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads up to `size` bytes at the current position; 0 at the end.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Writes all of `data`.
  MaybeError Write(std::string_view data);
  // Reads from the current position to the end.
  // The whole file, for the store's small text files (tags, sizes, VM
  // configurations). A file larger than `limit` is refused rather than read
  // into memory: a pushed configuration of gigabytes must not cost that much
  // memory on every list request.
  Result<std::string> ReadAll(std::size_t limit = kSmallFileLimit);
  Result<std::int64_t> Size() const;
  MaybeError Truncate(std::int64_t length);
  MaybeError Sync();
  MaybeError Close();

 private:
  int fd_ = -1;
};

// True when `name` is exactly one path component: not empty, no "/", no NUL,
// neither "." nor "..". Names from outside that fail are treated as absent.
bool IsSingleComponent(std::string_view name);
// True for a canonical decimal version name ("0", "12"; no sign, no leading 0).
bool IsVersionName(std::string_view name);
// True for "<version name>.upload".
bool IsUploadVersionName(std::string_view name);
bool HasUploadSuffix(std::string_view name);
// Parses a canonical version name; nothing otherwise.
std::optional<std::int64_t> ParseVersionName(std::string_view name);

// --- Listing -----------------------------------------------------------------
// The list* forms never fail: an unreadable directory lists empty. The Read*
// forms return the complete listing or an error; whatever decides that a
// shared file is unreferenced must use them.

// Entries of basePath/dir sorted byte-wise, without dot-names, "size" and
// "tmpsize_*"; with only_dirs, directories only.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool only_dirs);
std::vector<std::string> listDir(const std::string& dir, bool only_dirs);
Result<std::vector<std::string>> ReadVmsDir();
std::vector<std::string> ListVmsDir();
Result<std::vector<std::string>> ReadVmVersions(const std::string& id);
// The version directories of a template (complete ones ascending by number,
// then temporary ones). Entries that are neither "N" nor "N.upload"
// directories are stray and left out, so no read or version count sees them.
std::vector<std::string> ListVmVersions(const std::string& id);
std::vector<std::string> ListVersionVmFiles(const std::string& id, const std::string& version);
// Integer names before others; integers by value.
bool ByIntValue(const std::string& a, const std::string& b);

// --- Existence and paths ----------------------------------------------------

// `rel` unless the file system reports "does not exist" for basePath/rel.
std::string checkExistsOrReturnEmptyString(const std::string& rel);
bool CheckIfVmDirExist(const std::string& id);
bool IsImageFileExists(const std::string& name);
bool IsStateFileExists(const std::string& name);
std::string GetImageFilePath(const std::string& name);
std::string GetStateFilePath(const std::string& name);
// vmDirPath/id/N/name when it exists, else empty. An empty name gives the
// version directory's path (ending in "/").
std::string GetVmFilePath(const std::string& id, const std::string& name, std::int64_t version);
std::string GetBasePath();

// Absolute-or-relative full paths (basePath joined with the parts).
std::string VmDirFullPath(const std::string& id);
std::string VersionDirFullPath(const std::string& id, const std::string& version);

// --- Directories -------------------------------------------------------------

MaybeError CreateVmDir(const std::string& id);
MaybeError createDir(const std::string& name, const std::string& dir_setting);
void CreateVersionDir(const std::string& id, const std::string& version);
// Creates vmDirPath/id/version, failing with EEXIST when it already exists.
MaybeError CreateVersionDirExclusive(const std::string& id, const std::string& version);
void RenameVersionDir(const std::string& id, const std::string& from, const std::string& to);
// As RenameVersionDir but reports the error.
MaybeError RenameVersionDirChecked(const std::string& id, const std::string& from,
                                   const std::string& to);
void DeleteVersionDir(const std::string& id, const std::string& version);
MaybeError DeleteVmDirWithVersion(const std::string& id, const std::string& version);
MaybeError DeleteVmDir(const std::string& id);
// fsyncs a directory of the store so renames and creations in it persist.
MaybeError SyncDir(const std::string& full_path);
// Removals take their directory out of view first, under a hidden name
// ".<name>.removing-XXXXX" beside it; one cut short (a crash, an I/O error)
// leaves that remainder. These find them (relative to the template
// directory: ".<id>.removing-…" or "<id>/.<N>.removing-…") and remove one.
bool IsRemovalRemainder(std::string_view name);
Result<std::vector<std::string>> ReadRemovalRemainders();
MaybeError DeleteRemovalRemainder(const std::string& rel);

// --- Opening files -------------------------------------------------------------

// Open-or-create dir_setting/name (may hold "/") for reading and appending.
Result<File> openFile(const std::string& name, const std::string& dir_setting);
Result<File> OpenVmFile(const std::string& id, const std::string& version, const std::string& name);
Result<File> OpenVmFileForReading(const std::string& id, const std::string& version,
                                  const std::string& name);
// OpenVmFile when `name` is listed in the version directory, else the error
// "file does not exist".
Result<File> OpenVmFileIfExists(const std::string& id, const std::string& version,
                                const std::string& name);
Result<File> OpenImageFile(const std::string& name);
Result<File> OpenStateFile(const std::string& name);
// Opens a download path read-only. Only paths that begin with one of the three
// store directory settings and "/" and contain no ".." are accepted;
// anything else fails with "no such file".
Result<File> OpenFile(const std::string& download_path);

// --- Renaming and deleting -----------------------------------------------------

MaybeError renameFile(const std::string& dir_full_path, const std::string& from,
                      const std::string& to);
void RenameImageFile(const std::string& from, const std::string& to);
void RenameStateFile(const std::string& from, const std::string& to);
void RenameVmFile(const std::string& id, const std::string& version, const std::string& from,
                  const std::string& to);
MaybeError RenameVmFileChecked(const std::string& id, const std::string& version,
                               const std::string& from, const std::string& to);
// Removes dir_setting/name through the staging directory.
MaybeError deleteFile(const std::string& name, const std::string& dir_setting);
MaybeError DeleteImageFile(const std::string& name);
MaybeError DeleteStateFile(const std::string& name);

// --- Tags, dependency lists, progress files --------------------------------------

Result<std::string> GetVersionTag(const std::string& id, const std::string& version);
MaybeError SetVersionTag(const std::string& id, const std::string& version, const std::string& tag);
// list_name: kImagesList or kStateFilesList. The whole list or an error (a
// read error, a line longer than 64 KiB); never a part of it.
Result<std::vector<std::string>> GetVmDepFileNames(const std::string& id,
                                                   const std::string& version,
                                                   const std::string& list_name);
std::string progressFilePath(const std::string& id, const std::string& version);
MaybeError TouchProgressFile(const std::string& id, const std::string& version);
// The fixed time returned with an error by GetProgressFileTime.
std::chrono::system_clock::time_point ProgressErrorTime();
Result<std::chrono::system_clock::time_point> GetProgressFileTime(const std::string& id,
                                                                  const std::string& version);
MaybeError DeleteProgressFile(const std::string& id, const std::string& version);
// Modification time of vmDirPath/id/version itself.
Result<std::chrono::system_clock::time_point> GetVersionDirTime(const std::string& id,
                                                                const std::string& version);

// --- Disk information ----------------------------------------------------------

struct DiskInfo {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};
// "df <basePath>" (run without a shell), falling back to statfs; (0, 0) when
// nothing can be learnt.
DiskInfo GetDiskInfo();
// Fields of a df output line: only " " separates; a last field not followed
// by a space is not recorded.
std::vector<std::string> getValuesFromStringNoSpaces(std::string_view line);
// Parses df's output (steps 2-4); nothing when it does not have the expected shape.
std::optional<DiskInfo> ParseDfOutput(std::string_view output);

// --- Sizes ---------------------------------------------------------------------

struct SizeResult {
  std::int64_t size = 0;
  bool calculated = false;
  MaybeError error;
};
// Reads the size file of the template (empty version) or version, computing
// the size when there is none.
SizeResult GetSize(const std::string& id, const std::string& version);
MaybeError WriteSizeToFile(const std::string& id, const std::string& version);
// Removes the size file (a missing one is no error), so the size is computed
// until the next WriteSizeToFile. Done before a change that the size file
// would not yet show, so a crash in between leaves no stale size behind.
MaybeError RemoveSizeFile(const std::string& id, const std::string& version);
Result<std::int64_t> calculateSize(const std::string& id, const std::string& version);
Result<std::int64_t> calculateVersionSize(const std::string& id, const std::string& version);
Result<std::int64_t> calculateVmSize(const std::string& id);
std::string MakeRandomStringWithLength(std::size_t n);
// Unpadded URL-safe base64 (RFC 4648 section 5).
std::string Base64UrlNoPad(std::string_view bytes);

}  // namespace storage_driver
