// The store check and its garbage collection.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "registry/registry_logic/records.h"
#include "registry/registry_logic/templates.h"
#include "registry/regtool/regtool.h"
#include "registry/regtool/verify.h"
#include "registry/storage_driver/digests.h"
#include "registry/storage_driver/store_changes.h"
#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/system_calls.h"

namespace regtool {

namespace sd = storage_driver;

namespace {

// Regular files of a shared directory (no dot-names), in byte order; a
// directory that does not exist holds none.
sd::Result<std::vector<std::pair<std::string, std::int64_t>>> SharedFiles(
    const std::string& dir_setting) {
  sd::Result<std::vector<std::pair<std::string, std::int64_t>>> files;
  std::string full = sd::GetBasePath() + "/" + dir_setting;
  std::vector<sd::SystemCalls::DirEntry> entries;
  if (sd::Calls().ReadDir(full.c_str(), entries) != 0) {
    // errno is read right after the failed call, before anything can change it. Errors other than
    // a missing directory are passed on, because an unread directory must not look like an empty
    // one.
    if (errno != ENOENT) files.error = sd::SystemError(errno, "readdir", full);
    return files;
  }
  for (const auto& entry : entries) {
    if (entry.name[0] == '.') continue;
    struct stat st;
    std::string path = full + "/" + entry.name;
    // lstat does not follow links, so a symbolic link is left out like a directory. A file that
    // vanished since the listing is skipped without an error.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.value.emplace_back(entry.name, st.st_size);
  }
  // Pairs compare by name first, which gives the report a stable order whatever order the
  // directory returns.
  std::sort(files.value.begin(), files.value.end());
  return files;
}

// A list for the check: a missing list names nothing, any other failure is
// recorded and makes the check's references incomplete.
std::vector<std::string> ReadList(const std::string& id, const std::string& version,
                                  const std::string& list, CheckReport& report) {
  // Recording the error matters beyond the report: gc treats names missing from these lists as
  // unused and therefore refuses to remove anything while read_errors has an entry.
  auto names = sd::GetVmDepFileNames(id, version, list);
  if (!names.ok() && !names.error->NotExist()) report.read_errors.push_back(names.error->text);
  return names.value;
}

// Missing and unreadable size files both give no value, and CompareSize then makes no comparison,
// so neither counts as a mismatch.
std::optional<std::string> ReadSizeFile(const std::string& id, const std::string& version) {
  auto file = sd::OpenVmFileForReading(id, version, sd::kSizeFile);
  if (!file.ok()) return std::nullopt;
  auto text = file.value.ReadAll();
  if (!text.ok()) return std::nullopt;
  return text.value;
}

// An empty version selects the size of the whole template; otherwise it is that of one version.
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
  // A file that cannot be opened, such as one that has just gone, counts as not being received.
  if (fd < 0) return false;
  // LOCK_NB makes this a probe that does not wait. If the lock is granted, closing the descriptor
  // gives it up again, so the answer holds for this moment only.
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

}  // namespace

bool CheckReport::Consistent() const {
  // Digest records without their file and leftover digest temporaries are printed but not tested
  // here, so a store with nothing else to report still counts as consistent.
  return missing_files.empty() && reclaimable.empty() && leftover_temporaries.empty() &&
         stale_uploads.empty() && unfinished_removals.empty() && size_mismatches.empty() &&
         read_errors.empty();
}

// Changes nothing in the store. It first gathers the names that versions and live uploads refer
// to, then lists the shared directories against them; the references must be complete before the
// first file is judged.
CheckReport CheckStore() {
  CheckReport report;
  std::set<std::string> images, states;  // referenced by versions and live uploads
  const std::string images_dir = sd::imagesDirPath.Get(), states_dir = sd::stateFileDirPath.Get();
  auto ids = sd::ReadVmsDir();
  if (!ids.ok()) {
    // A missing template directory is noted apart from read errors, because gc may go past it with
    // force but not past an error.
    if (ids.error->NotExist()) {
      report.no_templates = true;
    } else {
      report.read_errors.push_back(ids.error->text);
    }
  }
  report.no_templates = report.no_templates || (ids.ok() && ids.value.empty());
  for (const auto& id : ids.value) {
    auto versions = sd::ReadVmVersions(id);
    if (!versions.ok()) {
      // A template that was removed after the listing is not an error.
      if (!versions.error->NotExist()) report.read_errors.push_back(versions.error->text);
      continue;
    }
    for (const auto& version : versions.value) {
      // Both lists are read before the upload's age is looked at, so an unreadable list is
      // recorded even for a stale upload.
      auto image_list = ReadList(id, version, sd::kImagesList, report);
      auto state_list = ReadList(id, version, sd::kStateFilesList, report);
      if (sd::IsUploadVersionName(version)) {
        // A stale upload is left before its names join the references. If it alone names a.img,
        // this same report already shows a.img as reclaimable, so one confirmation covers both.
        if (!registry_logic::UploadDirIsAlive(id, version, registry_logic::kUploadHeartBeat)) {
          report.stale_uploads.emplace_back(id, version);
          continue;
        }
      } else {
        // Missing files are looked for in finished versions only; a live upload may name files
        // that are still on their way.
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
      // Finished versions and live uploads arrive here; the names of a live upload protect its
      // files from gc.
      images.insert(image_list.begin(), image_list.end());
      states.insert(state_list.begin(), state_list.end());
    }
    CompareSize(id, "", report);
  }
  auto remainders = sd::ReadRemovalRemainders();
  if (!remainders.ok()) report.read_errors.push_back(remainders.error->text);
  report.unfinished_removals = std::move(remainders.value);
  for (const auto& [dir, referenced] :
       {std::pair{images_dir, &images}, std::pair{states_dir, &states}}) {
    auto files = SharedFiles(dir);
    if (!files.ok()) report.read_errors.push_back(files.error->text);
    // Counts temporaries too; GcRefusal uses the number to tell an empty store from one whose
    // templates are not found.
    report.shared_files += files.value.size();
    for (const auto& [name, size] : files.value) {
      // Tested before the references, so a file still under its temporary name is never listed as
      // reclaimable. One being received right now is listed here as well; Gc tests its lock before
      // removing it.
      if (sd::HasUploadSuffix(name)) {
        report.leftover_temporaries.push_back({dir, name, size});
      } else if (!referenced->count(name)) {
        report.reclaimable.push_back({dir, name, size});
        report.reclaimable_bytes += size;
      }
    }
  }
  for (const auto& dir : {images_dir, states_dir}) {
    auto records = sd::ListSharedDigests(dir);
    if (!records.ok()) report.read_errors.push_back(records.error->text);
    for (const auto& name : records.value) {
      struct stat st;
      const std::string file = sd::GetBasePath() + "/" + dir + "/" + name;
      // Only ENOENT proves that the file is gone; after another error the record is kept. A record
      // may also belong to a file still arriving under its temporary name, which the lock on that
      // name shows.
      if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT &&
          !IsBeingReceived(file + sd::kUploadSuffix)) {
        report.orphan_digests.push_back({dir, name, 0});
      }
    }
  }
  auto incoming = sd::ListIncomingDigests();
  if (!incoming.ok()) report.read_errors.push_back(incoming.error->text);
  for (const auto& name : incoming.value) {
    std::string full = sd::GetBasePath() + "/" + sd::kDigestsDir + "/" + sd::kDigestsIncoming;
    // A locked temporary belongs to a receipt in progress and is no leftover.
    if (!IsBeingReceived(full + "/" + name)) report.leftover_digest_temporaries.push_back(name);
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
  for (const auto& rel : report.unfinished_removals) {
    out << "unfinished removal: " << sd::vmDirPath.Get() << "/" << rel << "\n";
  }
  for (const auto& file : report.orphan_digests) {
    out << "digest record without its file: " << sd::kDigestsDir << "/" << file.dir << "/"
        << file.name << "\n";
  }
  for (const auto& name : report.leftover_digest_temporaries) {
    out << "leftover digest temporary: " << sd::kDigestsDir << "/" << sd::kDigestsIncoming << "/"
        << name << "\n";
  }
  for (const auto& line : report.size_mismatches) out << "size mismatch: " << line << "\n";
  for (const auto& line : report.read_errors) out << "unreadable: " << line << "\n";
  if (report.Consistent()) out << "store is consistent\n";
}

int Check(std::ostream& out) {
  CheckReport report = CheckStore();
  PrintReport(report, out);
  return report.Consistent() ? 0 : 1;
}

namespace {

// The CPUs this process may run on (its affinity, as taskset sets it).
unsigned UsableCpus() {
  cpu_set_t set;
  // The affinity can be smaller than the machine: with two CPUs allowed out of sixteen this
  // returns 2. The call fails where the kernel's mask is larger than cpu_set_t, and the fallback
  // may report 0, hence the lower bound of 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int CheckCommand(std::ostream& out, bool verify, bool fill_digests) {
  VerifyOptions options;
  // Progress only for a person watching: the program's own terminal.
  options.progress = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  options.threads = UsableCpus();
  int status = 0;
  // Filling comes first, so that a verification in the same run can use the digests just recorded.
  if (fill_digests) {
    VerifyReport report = FillDigests(out, options);
    if (!report.unreadable.empty() || !report.no_digest.empty()) status = 1;
  }
  // The plain check is left out when digests are filled without verify. The larger status is kept,
  // so a consistent store does not hide a failed filling: max(1, 0) stays 1.
  if (!fill_digests || verify) status = std::max(status, Check(out));
  if (verify) {
    VerifyReport report = VerifyStore(out, options);
    // Files without a digest do not affect the status here, unlike after filling.
    if (!report.mismatches.empty() || !report.unreadable.empty()) status = 1;
  }
  return status;
}

namespace {

// Why gc must not remove shared files from this store, or empty.
std::string GcRefusal(const CheckReport& report, bool force) {
  // Comes first and ignores force: a list that could not be read may name the very files that look
  // unused.
  if (!report.read_errors.empty()) {
    return "Gc removes nothing: parts of the store could not be read (see above)";
  }
  // With a mistyped template directory no version is found and every finished shared file looks
  // unused. Force is for a store whose templates really are all gone.
  if (report.no_templates && report.shared_files > 0 && !force) {
    return "Gc removes nothing: the template directory " + sd::GetBasePath() + "/" +
           sd::vmDirPath.Get() +
           " is missing or empty while shared files exist; check --base-path, --vm-dir-path, "
           "--image-dir-path, --state-file-dir-path (or --config), or run gc --force";
  }
  return "";
}

// Tells the servers on the store that sizes and files changed (still under
// the lock): they check every template again.
void RecordGc(bool changed, std::ostream& out) {
  if (!changed) return;
  // Naming no template stands for all of them. A failure is only reported, since the removals have
  // already happened.
  if (auto err = sd::RecordStoreChange(std::nullopt)) {
    out << "could not tell the servers of the change: " << err->text
        << "; they notice it within seconds\n";
  }
}

// Records confirmed as garbage and still so under the lock. Each removal
// checks again, under the receipt lock of its name or of the temporary, so
// a receipt running beside gc keeps its record.
void RemoveDigestGarbage(const CheckReport& proposed, const CheckReport& locked, int& removed,
                         std::ostream& out) {
  // Removes only records present in both reports: the first is what the user confirmed, the second
  // what still holds under the lock.
  std::set<std::pair<std::string, std::string>> records;
  for (const auto& f : proposed.orphan_digests) records.emplace(f.dir, f.name);
  for (const auto& f : locked.orphan_digests) {
    if (!records.count({f.dir, f.name})) continue;
    auto gone = sd::RemoveOrphanSharedDigest(f.dir, f.name);
    if (!gone.ok())
      out << "could not remove the digest record of " << f.dir << "/" << f.name << ": "
          << gone.error->text << "\n";
    // No error and a false value means that the record was kept, so it is not counted.
    if (gone.value) ++removed;
  }
  std::set<std::string> temporaries(proposed.leftover_digest_temporaries.begin(),
                                    proposed.leftover_digest_temporaries.end());
  for (const auto& name : locked.leftover_digest_temporaries) {
    if (!temporaries.count(name)) continue;
    auto gone = sd::RemoveAbandonedIncoming(name);
    if (!gone.ok()) out << "could not remove " << gone.error->text << "\n";
    if (gone.value) ++removed;
  }
}

}  // namespace

void Gc(std::istream& in, std::ostream& out, bool force) {
  // Taken without the lock, so that an unanswered question does not block the servers on the
  // store.
  CheckReport proposed = CheckStore();
  if (std::string refusal = GcRefusal(proposed, force); !refusal.empty()) {
    PrintReport(proposed, out);
    out << refusal << "\n";
    return;
  }
  // Missing files and wrong sizes are not in this test, since gc does not repair them; with only
  // those it says there is nothing to remove.
  if (proposed.reclaimable.empty() && proposed.stale_uploads.empty() &&
      proposed.leftover_temporaries.empty() && proposed.unfinished_removals.empty() &&
      proposed.orphan_digests.empty() && proposed.leftover_digest_temporaries.empty()) {
    out << "Nothing to remove\n";
    return;
  }
  PrintReport(proposed, out);
  out << "Gc will remove the stale uploads, leftover temporary files, reclaimable files and "
         "digest records above\n"
      << "Are you sure you want to continue [y/N]\n";
  out.flush();
  if (!ReadConfirmation(in)) return;

  // The store may have changed while the question was open: under the
  // exclusive lock, remove only what is still unreferenced now as well.
  sd::StoreLock lock(sd::StoreLock::Mode::kExclusive);
  if (!lock.held()) {
    out << "Gc removes nothing: " << lock.error()->text << "\n";
    return;
  }
  std::set<std::pair<std::string, std::string>> stale(proposed.stale_uploads.begin(),
                                                      proposed.stale_uploads.end());
  int removed = 0;
  std::set<std::string> touched;  // templates whose computed size changed
  CheckReport locked = CheckStore();
  // A read error does not stop the removal of stale uploads below, but it keeps the shared files
  // from being removed.
  bool failed = !locked.read_errors.empty();
  for (const auto& entry : locked.stale_uploads) {
    if (!stale.count(entry)) continue;
    // The template's size counted the upload's lists: computed until
    // rewritten below, so an interruption leaves no stale size file.
    if (touched.insert(entry.first).second) sd::RemoveSizeFile(entry.first, "");
    if (auto err = sd::DeleteVmDirWithVersion(entry.first, entry.second)) {
      out << "could not remove " << entry.first << "/" << entry.second << ": " << err->text << "\n";
      failed = true;
    } else {
      ++removed;
    }
  }
  // Hidden since their removal began: nothing reads them, and no removal
  // runs while the exclusive lock is held.
  std::set<std::string> remainders(proposed.unfinished_removals.begin(),
                                   proposed.unfinished_removals.end());
  for (const auto& rel : locked.unfinished_removals) {
    if (!remainders.count(rel)) continue;
    if (auto err = sd::DeleteRemovalRemainder(rel)) {
      out << "could not remove " << rel << ": " << err->text << "\n";
      failed = true;
    } else {
      ++removed;
    }
  }
  RemoveDigestGarbage(proposed, locked, removed, out);
  for (const auto& id : touched) {
    // A template that no longer exists gets no size file, as writing one would have nothing to
    // describe.
    if (sd::ListVmVersions(id).empty() && !sd::CheckIfVmDirExist(id)) continue;
    if (auto err = sd::WriteSizeToFile(id, "")) {
      out << "could not rewrite the size of " << id << ": " << err->text << "\n";
    }
  }
  auto key = [](const SharedFile& f) { return f.dir + "/" + f.name; };
  // Shared files are matched by directory and name, so the same name in the image and state
  // directories stays two entries.
  std::set<std::string> confirmed;
  for (const auto& f : proposed.reclaimable) confirmed.insert(key(f));
  for (const auto& f : proposed.leftover_temporaries) confirmed.insert(key(f));
  CheckReport now = CheckStore();  // stale uploads gone: their files count no more
  // The check counts no name of a stale upload as referenced, so shared files
  // go only when every stale upload is gone; nor when any list could not be
  // read now.
  std::string refusal = GcRefusal(now, force);
  // An upload that turned stale after the question was not confirmed and is still there, so it too
  // keeps all shared files for this run.
  if (failed || !refusal.empty() || !now.stale_uploads.empty()) {
    if (!refusal.empty()) out << refusal << "\n";
    out << "Removed " << removed << " entries; shared files kept\n";
    // A dropped size file counts as a change even when no entry could be removed.
    RecordGc(removed > 0 || !touched.empty(), out);
    return;
  }
  for (const auto& f : now.leftover_temporaries) {
    if (!confirmed.count(key(f))) continue;
    // An upload may have started on this temporary name since the question; its lock keeps the
    // file.
    if (IsBeingReceived(sd::GetBasePath() + "/" + key(f))) continue;
    // deleteFile gives back an error or nothing, so the negation means success; a failed deletion
    // is just not counted.
    if (!sd::deleteFile(f.name, f.dir)) ++removed;
  }
  for (const auto& f : now.reclaimable) {
    // If a.img and b.img are unused now but only a.img was shown before the question, b.img stays
    // for a later run.
    if (confirmed.count(key(f)) && !sd::deleteFile(f.name, f.dir)) ++removed;
  }
  out << "Removed " << removed << " entries\n";
  RecordGc(removed > 0 || !touched.empty(), out);
}

}  // namespace regtool
