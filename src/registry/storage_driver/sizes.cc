// Size computation and size files.
#include "registry/storage_driver/sizes.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

// Fails only when stat itself fails for a reason other than absence. Such an error must reach the
// caller, because counting the file as 0 would make a total silently too small.
Result<std::int64_t> SharedFileLength(const std::string& dir_setting, const std::string& name) {
  if (!IsSingleComponent(name)) return {0, std::nullopt};
  std::string full = basePath.Get() + "/" + dir_setting + "/" + name;
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return {0, std::nullopt};
    return {0, SystemError(errno, "stat", full)};
  }
  return {static_cast<std::int64_t>(st.st_size), std::nullopt};
}

namespace {

// Adds a length each time the container yields a name: a vector holding a.img twice counts it
// twice, a set once. The first failing stat ends the sum with that error.
template <class Names>
Result<std::int64_t> SumLengths(const std::string& dir_setting, const Names& names) {
  std::int64_t total = 0;
  for (const auto& name : names) {
    auto length = SharedFileLength(dir_setting, name);
    if (!length.ok()) return length;
    total += length.value;
  }
  return {total, std::nullopt};
}

// Takes an optional minus and decimal digits that fill the whole text, so "12" and "-3" parse
// while "", "-", "+5" and "12" followed by a line end give nothing.
std::optional<std::int64_t> ParseSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // The wide type lets the range be tested after the arithmetic: value is at most 2^63 before each
  // step, so ten times that plus a digit still fits.
  __int128 value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // The extra 1 admits the magnitude 9223372036854775808, which is valid only with a minus; the
    // check after the loop refuses it without one.
    if (value > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (text[0] == '-') value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// A list that cannot be read fails the whole size, whereas a listed file that is missing merely
// adds 0.
Result<std::int64_t> calculateVersionSize(const std::string& id, const std::string& version) {
  auto images = GetVmDepFileNames(id, version, kImagesList);
  if (!images.ok()) return {0, images.error};
  auto image_total = SumLengths(imagesDirPath.Get(), images.value);
  if (!image_total.ok()) return image_total;
  auto states = GetVmDepFileNames(id, version, kStateFilesList);
  if (!states.ok()) return {0, states.error};
  auto state_total = SumLengths(stateFileDirPath.Get(), states.value);
  if (!state_total.ok()) return state_total;
  return {image_total.value + state_total.value, std::nullopt};
}

// Names are gathered into sets across the versions before anything is measured, so a shared file
// counts once: two versions listing the same 10-byte image give 10, not 20.
Result<std::int64_t> calculateVmSize(const std::string& id) {
  std::set<std::string> images, states;
  auto versions = ReadVmVersions(id);
  // A NotExist error is let through; the loop then runs over the value returned beside it, and
  // with no versions there the size is 0.
  if (!versions.ok() && !versions.error->NotExist()) return {0, versions.error};
  for (const auto& version : versions.value) {
    auto image_list = GetVmDepFileNames(id, version, kImagesList);
    if (!image_list.ok()) return {0, image_list.error};
    auto state_list = GetVmDepFileNames(id, version, kStateFilesList);
    if (!state_list.ok()) return {0, state_list.error};
    images.insert(image_list.value.begin(), image_list.value.end());
    states.insert(state_list.value.begin(), state_list.value.end());
  }
  auto image_total = SumLengths(imagesDirPath.Get(), images);
  if (!image_total.ok()) return image_total;
  auto state_total = SumLengths(stateFileDirPath.Get(), states);
  if (!state_total.ok()) return state_total;
  return {image_total.value + state_total.value, std::nullopt};
}

Result<std::int64_t> calculateSize(const std::string& id, const std::string& version) {
  return version.empty() ? calculateVmSize(id) : calculateVersionSize(id, version);
}

SizeResult GetSize(const std::string& id, const std::string& version) {
  auto file = OpenVmFileForReading(id, version, kSizeFile);
  // Whatever keeps the file from opening leads to computing. The computed size is returned with
  // calculated set and is not written back.
  if (!file.ok()) {
    auto computed = calculateSize(id, version);
    if (!computed.ok()) return {0, false, computed.error};
    return {computed.value, true, std::nullopt};
  }
  auto content = file.value.ReadAll();
  if (!content.ok()) return {0, false, content.error};
  auto size = ParseSize(content.value);
  // Unparsable content is reported rather than replaced by a computed size, so a damaged file
  // stays an error until it is rewritten or removed.
  if (!size) {
    return {0, false,
            Error{std::make_error_code(std::errc::invalid_argument),
                  "parsing size \"" + content.value + "\": invalid syntax"}};
  }
  return {*size, false, std::nullopt};
}

MaybeError WriteSizeToFile(const std::string& id, const std::string& version) {
  // The random suffix makes it unlikely that two writers of the same size file pick the same
  // temporary name.
  std::string tmp_name = std::string(kTmpSizePrefix) + MakeRandomStringWithLength(5);
  auto size = calculateSize(id, version);
  if (!size.ok()) return size.error;
  // Never torn; a failed write leaves the old size file in place.
  return ReplaceVmFile(id, version, kSizeFile, tmp_name, std::to_string(size.value));
}

MaybeError RemoveSizeFile(const std::string& id, const std::string& version) {
  // A name that is not one path component has no size file, so this succeeds without touching the
  // disk. An empty version is allowed because it selects the template's own file.
  if (!IsSingleComponent(id) || (!version.empty() && !IsSingleComponent(version))) {
    return std::nullopt;
  }
  std::string dir = version.empty() ? VmDirFullPath(id) : VersionDirFullPath(id, version);
  std::string path = dir + "/" + kSizeFile;
  if (Calls().Unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SystemError(errno, "remove", path);
  }
  return std::nullopt;
}

}  // namespace storage_driver
