/*
 * Gathers the figures of the template store on one background thread and hands them to the metric
 * callbacks as copies. A callback calls Current(), which returns the last figures at once and, if
 * a refresh interval has passed, sets wanted_ and wakes run(). That loop gathers what is due with
 * the lock released, then stores the result under it. mutex_ guards the figures, both times and
 * both flags; settings_ is const and read without it.
 */
#include "registry/registrymain/store_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "registry/registry_logic/list_cache.h"
#include "registry/storage_driver/storage_driver.h"

namespace registrymain {
namespace {

// Regular files of `dir` (temporary ".upload" names and dot-names left out)
// and their bytes.
std::pair<double, double> CountFiles(const std::string& dir) {
  double count = 0;
  double bytes = 0;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return {0, 0};
  const int fd = ::dirfd(stream);
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.' || storage_driver::HasUploadSuffix(name)) continue;
    struct stat info;
    // Looks the name up relative to the open directory. An entry removed since readdir() fails
    // here and is skipped, and a symbolic link is judged as a link, so it is not counted.
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    ++count;
    bytes += static_cast<double>(info.st_size);
  }
  ::closedir(stream);
  return {count, bytes};
}

}  // namespace

// thread_ is the last member, so the mutex, flags and times that run() uses exist before the
// thread starts.
StoreMetrics::StoreMetrics(StoreMetricsSettings settings)
    : settings_(std::move(settings)), thread_([this] { run(); }) {}

StoreMetrics::~StoreMetrics() {
  {
    // Set under the mutex, or the notification could fall between run()'s test of stop_ and its
    // sleep, and join() would hang.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

StoreMetrics::Figures StoreMetrics::Current() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - quick_at_ >= settings_.quick_refresh || now - walk_at_ >= settings_.walk_refresh) {
    wanted_ = true;
    wake_.notify_one();
  }
  return figures_;
}

void StoreMetrics::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || wanted_; });
    if (stop_) return;
    wanted_ = false;
    const auto now = std::chrono::steady_clock::now();
    // Decides again here, as the flag may have been set during the last gathering. With the
    // default intervals, a wake-up 15 s after both were gathered runs only the quick part.
    const bool quick = now - quick_at_ >= settings_.quick_refresh;
    const bool walk = now - walk_at_ >= settings_.walk_refresh;
    // Works on a copy, so scrapes do not wait for disk reads and a part that is not due keeps its
    // values. Only this thread writes figures_, so storing it back loses nothing.
    Figures figures = figures_;
    lock.unlock();
    if (quick) gatherQuick(figures);
    if (walk) gatherWalk(figures);
    lock.lock();
    figures_ = figures;
    // Timed after the gathering, so a walk that took 20 s is next due 60 s after its end.
    if (quick) quick_at_ = std::chrono::steady_clock::now();
    if (walk) walk_at_ = std::chrono::steady_clock::now();
  }
}

void StoreMetrics::gatherQuick(Figures& figures) {
  auto snapshot = registry_logic::ListCache::Instance().Snapshot();
  // Without a list these two become zero, while a failed statvfs() leaves the last disk figures.
  figures.templates = 0;
  figures.template_bytes = 0;
  if (snapshot.items) {
    figures.templates = static_cast<double>(snapshot.items->size());
    for (const auto& item : *snapshot.items) {
      figures.template_bytes += static_cast<double>(item.Size);
    }
  }
  struct statvfs disk;
  if (::statvfs(storage_driver::GetBasePath().c_str(), &disk) == 0) {
    // f_bavail leaves out blocks reserved for the superuser. Both counts are in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000.
    figures.disk_free = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
    figures.disk_total = static_cast<double>(disk.f_blocks) * static_cast<double>(disk.f_frsize);
  }
}

void StoreMetrics::gatherWalk(Figures& figures) {
  double versions = 0;
  auto snapshot = registry_logic::ListCache::Instance().Snapshot();
  if (snapshot.items) {
    for (const auto& item : *snapshot.items) {
      for (const std::string& version : storage_driver::ListVmVersions(item.Id)) {
        if (storage_driver::IsVersionName(version)) ++versions;
      }
    }
  }
  figures.versions = versions;
  const std::string base = storage_driver::GetBasePath() + "/";
  std::tie(figures.images, figures.image_bytes) =
      CountFiles(base + storage_driver::imagesDirPath.Get());
  std::tie(figures.state_files, figures.state_file_bytes) =
      CountFiles(base + storage_driver::stateFileDirPath.Get());
}

void StoreMetrics::Register(platform::metrics::Registry& registry) {
  using platform::metrics::MustCallback;
  using platform::metrics::Sample;
  using platform::metrics::Type;
  const std::string& p = settings_.prefix;
  struct Figure {
    const char* name;
    const char* help;
    double Figures::*member;
  };
  static const Figure kFigures[] = {
      {"_store_templates", "Visible templates.", &Figures::templates},
      {"_store_template_bytes", "Bytes of the visible templates (their size figures).",
       &Figures::template_bytes},
      {"_store_versions", "Complete versions of the visible templates.", &Figures::versions},
      {"_store_disk_free_bytes", "Bytes available to the server on the store's file system.",
       &Figures::disk_free},
      {"_store_disk_total_bytes", "Size of the store's file system in bytes.",
       &Figures::disk_total},
  };
  for (const Figure& figure : kFigures) {
    // The member pointer is captured by value, and each family takes its own copy of the figures,
    // so two families of one scrape may come from different gatherings.
    MustCallback(registry, {p + figure.name, figure.help, {}}, Type::kGauge,
                 [this, member = figure.member](std::vector<Sample>& out) {
                   out.push_back({{}, Current().*member});
                 });
  }
  MustCallback(registry,
               {p + "_store_shared_files", "Shared files, by kind (image, state).", {"kind"}},
               Type::kGauge, [this](std::vector<Sample>& out) {
                 Figures f = Current();
                 out.push_back({{"image"}, f.images});
                 out.push_back({{"state"}, f.state_files});
               });
  MustCallback(registry,
               {p + "_store_shared_file_bytes",
                "Bytes of the shared files, by kind (image, state).",
                {"kind"}},
               Type::kGauge, [this](std::vector<Sample>& out) {
                 Figures f = Current();
                 out.push_back({{"image"}, f.image_bytes});
                 out.push_back({{"state"}, f.state_file_bytes});
               });
}

}  // namespace registrymain
