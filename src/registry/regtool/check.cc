// The store check and its garbage collection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "registry/registry_logic/records.h"
#include "registry/registry_logic/templates.h"
#include "registry/regtool/regtool.h"
#include "registry/storage_driver/store_lock.h"

namespace regtool {

namespace sd = storage_driver;

namespace {

// Regular files of a shared directory (no dot-names), in byte order.
std::vector<std::pair<std::string, std::int64_t>> SharedFiles(const std::string& dir_setting) {
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::string full = sd::GetBasePath() + "/" + dir_setting;
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) return files;
  while (struct dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    files.emplace_back(entry->d_name, st.st_size);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::string> ReadSizeFile(const std::string& id, const std::string& version) {
  auto file = sd::OpenVmFileForReading(id, version, sd::kSizeFile);
  if (!file.ok()) return std::nullopt;
  auto text = file.value.ReadAll();
  if (!text.ok()) return std::nullopt;
  return text.value;
}

void CompareSize(const std::string& id, const std::string& version, CheckReport& report) {
  auto recorded = ReadSizeFile(id, version);
  if (!recorded) return;
  auto computed = sd::calculateSize(id, version);
  std::string where = sd::vmDirPath.Get() + "/" + id + (version.empty() ? "" : "/" + version);
  if (!computed.ok()) {
    report.size_mismatches.push_back(where + ": size file " + *recorded +
                                     ", size not computable: " + computed.error->text);
  } else if (*recorded != std::to_string(computed.value)) {
    report.size_mismatches.push_back(where + ": size file " + *recorded + ", computed " +
                                     std::to_string(computed.value));
  }
}

// Whether another process holds the temporary file locked (it is being received).
bool IsBeingReceived(const std::string& full_path) {
  int fd = ::open(full_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

}  // namespace

bool CheckReport::Consistent() const {
  return missing_files.empty() && reclaimable.empty() && leftover_temporaries.empty() &&
         stale_uploads.empty() && size_mismatches.empty();
}

CheckReport CheckStore() {
  CheckReport report;
  std::set<std::string> images, states;  // referenced by versions and live uploads
  const std::string images_dir = sd::imagesDirPath.Get(), states_dir = sd::stateFileDirPath.Get();
  for (const auto& id : sd::ListVmsDir()) {
    for (const auto& version : sd::ListVmVersions(id)) {
      auto image_list = sd::GetVmDepFileNames(id, version, sd::kImagesList).value;
      auto state_list = sd::GetVmDepFileNames(id, version, sd::kStateFilesList).value;
      if (sd::IsUploadVersionName(version)) {
        if (!registry_logic::UploadDirIsAlive(id, version, registry_logic::kUploadHeartBeat)) {
          report.stale_uploads.emplace_back(id, version);
          continue;
        }
      } else {
        for (const auto& name : image_list) {
          if (!sd::IsImageFileExists(name)) {
            report.missing_files.push_back(sd::vmDirPath.Get() + "/" + id + "/" + version +
                                           ": image " + name);
          }
        }
        for (const auto& name : state_list) {
          if (!sd::IsStateFileExists(name)) {
            report.missing_files.push_back(sd::vmDirPath.Get() + "/" + id + "/" + version +
                                           ": state file " + name);
          }
        }
        CompareSize(id, version, report);
      }
      images.insert(image_list.begin(), image_list.end());
      states.insert(state_list.begin(), state_list.end());
    }
    CompareSize(id, "", report);
  }
  for (const auto& [dir, referenced] :
       {std::pair{images_dir, &images}, std::pair{states_dir, &states}}) {
    for (const auto& [name, size] : SharedFiles(dir)) {
      if (sd::HasUploadSuffix(name)) {
        report.leftover_temporaries.push_back({dir, name, size});
      } else if (!referenced->count(name)) {
        report.reclaimable.push_back({dir, name, size});
        report.reclaimable_bytes += size;
      }
    }
  }
  return report;
}

void PrintReport(const CheckReport& report, std::ostream& out) {
  for (const auto& line : report.missing_files) out << "missing shared file: " << line << "\n";
  for (const auto& file : report.reclaimable) {
    out << "reclaimable: " << file.dir << "/" << file.name << " (" << file.size << " bytes)\n";
  }
  if (!report.reclaimable.empty()) {
    out << "reclaimable in total: " << report.reclaimable_bytes << " bytes in "
        << report.reclaimable.size() << " files\n";
  }
  for (const auto& file : report.leftover_temporaries) {
    out << "leftover temporary file: " << file.dir << "/" << file.name << " (" << file.size
        << " bytes)\n";
  }
  for (const auto& [id, dir] : report.stale_uploads) {
    out << "stale upload: " << sd::vmDirPath.Get() << "/" << id << "/" << dir << "\n";
  }
  for (const auto& line : report.size_mismatches) out << "size mismatch: " << line << "\n";
  if (report.Consistent()) out << "store is consistent\n";
}

int Check(std::ostream& out) {
  CheckReport report = CheckStore();
  PrintReport(report, out);
  return report.Consistent() ? 0 : 1;
}

void Gc(std::istream& in, std::ostream& out) {
  CheckReport proposed = CheckStore();
  if (proposed.reclaimable.empty() && proposed.stale_uploads.empty() &&
      proposed.leftover_temporaries.empty()) {
    out << "Nothing to remove\n";
    return;
  }
  PrintReport(proposed, out);
  out << "Gc will remove the stale uploads, leftover temporary files and reclaimable files above\n"
      << "Are you sure you want to continue [y/N]\n";
  out.flush();
  if (!ReadConfirmation(in)) return;

  // The store may have changed while the question was open: under the
  // exclusive lock, remove only what is still unreferenced now as well.
  sd::StoreLock lock(sd::StoreLock::Mode::kExclusive);
  std::set<std::pair<std::string, std::string>> stale(proposed.stale_uploads.begin(),
                                                      proposed.stale_uploads.end());
  int removed = 0;
  for (const auto& entry : CheckStore().stale_uploads) {
    if (stale.count(entry) && !sd::DeleteVmDirWithVersion(entry.first, entry.second)) ++removed;
  }
  auto key = [](const SharedFile& f) { return f.dir + "/" + f.name; };
  std::set<std::string> confirmed;
  for (const auto& f : proposed.reclaimable) confirmed.insert(key(f));
  for (const auto& f : proposed.leftover_temporaries) confirmed.insert(key(f));
  CheckReport now = CheckStore();  // stale uploads gone: their files count no more
  for (const auto& f : now.leftover_temporaries) {
    if (!confirmed.count(key(f))) continue;
    if (IsBeingReceived(sd::GetBasePath() + "/" + key(f))) continue;
    if (!sd::deleteFile(f.name, f.dir)) ++removed;
  }
  for (const auto& f : now.reclaimable) {
    if (confirmed.count(key(f)) && !sd::deleteFile(f.name, f.dir)) ++removed;
  }
  out << "Removed " << removed << " entries\n";
}

}  // namespace regtool
