/*
 * Answers the read side of the store by walking its directories on demand and turning them into
 * templates, versions and list rows. A full read (getVm, GetVersion) assembles versions through
 * getVersionFromStorage, while summarizeVm opens just the latest complete version to fill one list
 * row. Sizes go through the process-wide size cacher, which both full reads refresh before they
 * ask it for anything. Parts that cannot be read turn into empty strings, empty lists or zero, and
 * a template whose latest version has no readable name is treated as absent.
 */
#include "registry/registry_logic/templates.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/list_cache.h"
#include "registry/registry_logic/vm_config.h"
#include "registry/size_cacher/size_cacher.h"

namespace registry_logic {

namespace sd = storage_driver;

namespace {

// Reading the two small lists in line is faster than two thread spawns per
// version (see bench/store); the concurrent mode stays for measurement.
std::atomic<ListReaders> list_readers{ListReaders::kInline};

// The template directory exists and is one that ListVmsDir would show,
// tested without listing every template.
bool IsTemplateDir(const std::string& vm_id) {
  // The name is judged before the file system is asked, so an id with a path separator never
  // becomes a path. The rfind at position 0 is a prefix test.
  if (!sd::IsSingleComponent(vm_id) || vm_id[0] == '.' || vm_id == sd::kSizeFile ||
      vm_id.rfind(sd::kTmpSizePrefix, 0) == 0) {
    return false;
  }
  // lstat does not follow symbolic links, so a link to a directory fails S_ISDIR and is no
  // template.
  struct stat st;
  return ::lstat(sd::VmDirFullPath(vm_id).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty name, a failed open and a failed read all give nullopt; callers need not tell them
// apart.
std::optional<std::string> ReadConfigText(const std::string& vm_id, const std::string& version,
                                          const std::string& config_file) {
  if (config_file.empty()) return std::nullopt;
  auto file = sd::OpenVmFileForReading(vm_id, version, config_file);
  if (!file.ok()) return std::nullopt;
  auto text = file.value.ReadAll();
  if (!text.ok()) return std::nullopt;
  return std::move(text.value);
}

// An empty result covers an unreadable file, one that does not parse and one without a name. getVm
// and summarizeVm both take it as "not visible".
std::string ConfigName(const std::string& vm_id, const std::string& version,
                       const std::string& config_file) {
  auto text = ReadConfigText(vm_id, version, config_file);
  if (!text) return "";
  auto config = ParseVersionConfigFile(*text);
  return config.ok() ? config.value.Name : "";
}

std::int64_t TemplateSize(const std::string& vm_id) {
  auto& cache = size_cacher::SizeCacher::GetInstance();
  if (auto [size, found] = cache.GetVmSize(vm_id); found) return size;
  // The mark is taken before measuring and handed over with the result. Taken afterwards, it would
  // also cover a change made while the files were being measured.
  const auto since = cache.CurrentMark();
  auto result = sd::GetSize(vm_id, "");
  // A failure is answered with 0 but not cached, so the next call tries again.
  if (result.error) {
    LOG(ERROR) << "Could not get version size. ID: " << vm_id << ". Error: " << result.error->text;
    return 0;
  }
  // A size that was not calculated stays out of the cache and is read again on the next call.
  if (result.calculated) cache.SetVmSize(vm_id, result.size, since);
  return result.size;
}

// Follows the same order as TemplateSize: cache, mark, measure, store.
std::int64_t VersionSize(const std::string& vm_id, const std::string& version) {
  auto& cache = size_cacher::SizeCacher::GetInstance();
  if (auto [size, found] = cache.GetVersionSize(vm_id, version); found) return size;
  const auto since = cache.CurrentMark();
  auto result = sd::GetSize(vm_id, version);
  if (result.error) {
    LOG(ERROR) << "Could not get version size. ID: " << vm_id << ". Version: " << version
               << ". Error: " << result.error->text;
    return 0;
  }
  if (result.calculated) cache.SetVersionSize(vm_id, version, result.size, since);
  return result.size;
}

// The configuration file of a version: the last ".yaml" name in byte order.
std::string LastYamlName(const std::vector<std::string>& files) {
  // The result is the last match in the order given, so `files` must come sorted. The length test
  // keeps size() - 5 from wrapping around on names shorter than the suffix.
  std::string found;
  for (const auto& name : files) {
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) found = name;
  }
  return found;
}

}  // namespace

void SetListReaders(ListReaders mode) { list_readers = mode; }

// Keeps what `deps_list` already holds, and leaves it untouched when the list cannot be read.
void readVmDepsFile(const std::string& vm_id, const std::string& version_name,
                    const std::string& file_name, std::vector<std::string>& deps_list) {
  auto names = sd::GetVmDepFileNames(vm_id, version_name, file_name);
  if (!names.ok()) return;
  deps_list.insert(deps_list.end(), names.value.begin(), names.value.end());
}

VmVersion getVersionFromStorage(const std::string& vm_id, const std::string& version_name,
                                std::int64_t version_num) {
  VmVersion version;
  version.Number = version_num;
  auto tag = sd::GetVersionTag(vm_id, version_name);
  if (tag.ok()) version.Tag = std::move(tag.value);

  // The two threads fill different vectors of `version`, so they need no lock between them.
  std::thread images_reader, states_reader;
  if (list_readers.load() == ListReaders::kThreadPerList) {
    images_reader =
        std::thread([&] { readVmDepsFile(vm_id, version_name, sd::kImagesList, version.Images); });
    states_reader = std::thread(
        [&] { readVmDepsFile(vm_id, version_name, sd::kStateFilesList, version.StateFiles); });
  } else {
    readVmDepsFile(vm_id, version_name, sd::kImagesList, version.Images);
    readVmDepsFile(vm_id, version_name, sd::kStateFilesList, version.StateFiles);
  }

  // A later ".yaml" name replaces an earlier one: with a.yaml and abc.yaml, ConfigFile ends as
  // abc.yaml. Description and StateFile are replaced only by a file that parses.
  for (const auto& name : sd::ListVersionVmFiles(vm_id, version_name)) {
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) {
      version.ConfigFile = name;
      if (auto text = ReadConfigText(vm_id, version_name, name)) {
        auto config = ParseVersionConfigFile(*text);
        if (config.ok()) {
          version.Description = config.value.Description;
          version.StateFile = config.value.StateFile;
        }
      }
    } else if (name.find("nvram") != std::string::npos) {
      // Reached only for names without the ".yaml" ending, so "nvram.yaml" would count as a
      // configuration.
      version.NvRamFile = name;
    }
  }
  version.Size = VersionSize(vm_id, version_name);
  // The threads hold references to `version` and the parameters, so both must end before the
  // return. In inline mode neither was started and joinable() is false.
  if (images_reader.joinable()) images_reader.join();
  if (states_reader.joinable()) states_reader.join();
  return version;
}

std::optional<VM> getVm(const std::string& vm_id) {
  if (!IsTemplateDir(vm_id)) return std::nullopt;
  // Sizes cached from a state another process changed since are dropped.
  size_cacher::SizeCacher::GetInstance().Refresh();
  VM vm;
  vm.Id = vm_id;
  for (const auto& name : sd::ListVmVersions(vm_id)) {
    auto number = sd::ParseVersionName(name);
    if (!number) continue;  // temporary version directories
    vm.Versions.push_back(getVersionFromStorage(vm_id, name, *number));
  }
  // The pointer is null when no complete version exists. The number turned back into text serves
  // as the directory name.
  if (const VmVersion* latest = vm.chooseVersionOrLatest(std::nullopt, std::nullopt)) {
    vm.Name = ConfigName(vm_id, std::to_string(latest->Number), latest->ConfigFile);
  }
  // Only the latest version's name counts; a name in an older version does not make the template
  // visible.
  if (vm.Versions.empty() || vm.Name.empty()) return std::nullopt;
  vm.Size = TemplateSize(vm_id);
  return vm;
}

std::optional<VM> GetVm(const std::string& vm_id) { return getVm(vm_id); }

// Reads one configuration and one tag however many versions there are. Unlike getVm, it does not
// refresh the size cache itself.
std::optional<VMListItem> summarizeVm(const std::string& vm_id) {
  if (!IsTemplateDir(vm_id)) return std::nullopt;
  auto versions = sd::ListVmVersions(vm_id);
  std::string latest;
  std::int64_t complete = 0;
  // The last complete name is taken as the latest, which relies on ListVmVersions giving complete
  // versions in ascending order.
  for (const auto& name : versions) {
    if (sd::IsVersionName(name)) {
      latest = name;
      ++complete;
    }
  }
  if (latest.empty()) return std::nullopt;
  VMListItem item;
  item.Id = vm_id;
  item.Name = ConfigName(vm_id, latest, LastYamlName(sd::ListVersionVmFiles(vm_id, latest)));
  if (item.Name.empty()) return std::nullopt;
  item.Size = TemplateSize(vm_id);
  item.Versions = complete;
  if (auto tag = sd::GetVersionTag(vm_id, latest); tag.ok()) item.LatestTag = std::move(tag.value);
  struct stat st;
  if (::stat(sd::VersionDirFullPath(vm_id, latest).c_str(), &st) == 0) {
    // The seconds are widened to 64 bits before multiplying: 5 s and 7 ns give 5000000007. If stat
    // fails, the field keeps its default.
    item.LatestPushedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return item;
}

std::vector<VMListItem> GetListVms() { return ListCache::Instance().List(); }

Result<VmVersion> GetVersion(const std::string& vm_id, const std::string& tag_name,
                             std::int64_t version) {
  if (!sd::IsSingleComponent(vm_id)) return {VmVersion{}, NoVmVersionsError(vm_id)};
  auto entries = sd::ListVmVersions(vm_id);
  if (entries.empty()) return {VmVersion{}, NoVmVersionsError(vm_id)};
  // Complete versions come first; only they may be chosen. A temporary
  // directory's tag or index never selects it.
  std::size_t complete = 0;
  while (complete < entries.size() && sd::IsVersionName(entries[complete])) ++complete;
  std::optional<std::size_t> tagged;
  if (!tag_name.empty()) {
    for (std::size_t i = 0; i < complete; ++i) {
      auto tag = sd::GetVersionTag(vm_id, entries[i]);
      if (tag.ok() && tag.value == tag_name) tagged = i;  // the last match wins
    }
    // An unknown tag fails here, before the number is looked at, so a valid number cannot rescue
    // it.
    if (!tagged) return {VmVersion{}, NoVmVersionsError(vm_id)};
  }
  // Must precede the default choice, where complete - 1 would wrap around for zero.
  if (complete == 0) return {VmVersion{}, NoVmVersionsError(vm_id)};
  std::size_t choice = tagged.value_or(complete - 1);
  // The number is a position among the complete versions and overrides the tag. With three of
  // them, 0 picks the first even if the tag matched the third, while -1 or 7 leaves the choice as
  // it was.
  if (version >= 0 && static_cast<std::uint64_t>(version) < complete) {
    choice = static_cast<std::size_t>(version);
  }
  const std::string& name = entries[choice];
  size_cacher::SizeCacher::GetInstance().Refresh();
  // `choice` is below `complete`, so the name has passed IsVersionName and its parsed number is
  // dereferenced unchecked.
  return {getVersionFromStorage(vm_id, name, *sd::ParseVersionName(name)), std::nullopt};
}

Result<std::string> GetDownloadPath(const std::string& object_type, const std::string& filename,
                                    const std::string& vm_id, std::int64_t version_number) {
  // An unknown object type leaves the path empty and so ends in the same error as a missing file.
  std::string path;
  if (object_type == "vm_file") {
    path = sd::GetVmFilePath(vm_id, filename, version_number);
  } else if (object_type == "image_file") {
    path = sd::GetImageFilePath(filename);
  } else if (object_type == "state_file") {
    path = sd::GetStateFilePath(filename);
  }
  if (path.empty()) return {std::string(), FileNotFoundError()};
  return {std::move(path), std::nullopt};
}

sd::Result<sd::File> GetFile(const std::string& file_path) { return sd::OpenFile(file_path); }

// Keeps three outcomes apart: an error, a digest, and success without a digest.
sd::Result<std::optional<sd::Sha256Digest>> GetFileDigest(const std::string& file_path) {
  return sd::ReadDownloadDigest(file_path);
}

sd::DiskInfo GetDiskInfo() { return sd::GetDiskInfo(); }

}  // namespace registry_logic
