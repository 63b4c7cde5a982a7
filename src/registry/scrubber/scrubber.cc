/*
 * Rereads the whole store in passes on one background thread, at a limited rate, and logs and
 * counts files that do not match their digest. The thread first polls for the scrub lock, then
 * alternates passes and pauses until stopped, and closes the lock's descriptor last. During a
 * file, each piece read calls back into pace(), which sleeps as the rate demands. A stop sets a
 * flag under the mutex and wakes whichever sleep is in progress; wait() and pace() pass it on as
 * false.
 */
#include "registry/scrubber/scrubber.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/stored_files.h"

namespace scrubber {

namespace sd = storage_driver;

namespace {

constexpr char kScrubLock[] = ".scrub_lock";

platform::metrics::Counter& CounterNamed(platform::metrics::Registry& registry,
                                         const std::string& name, const std::string& help) {
  return platform::metrics::MustCounter(registry, {name, help, {}}).With({});
}

// The scrub lock, held while its descriptor is open; -1 when another host
// (or process) holds it, or it cannot be had.
int TryScrubLock() {
  // The result of mkdir is not checked: the directory usually exists already, and a real failure
  // shows up when the lock file is opened below.
  const std::string dir = sd::GetBasePath() + "/" + sd::kDigestsDir;
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + kScrubLock;
  // O_CLOEXEC matters because a flock belongs to the open file: a program started from this
  // process would otherwise inherit the descriptor and could keep the lock held.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    LOG(ERROR) << "scrub lock " << path << ": " << std::strerror(errno);
    return -1;
  }
  // LOCK_NB returns at once when the lock is taken, so the caller can sleep between tries in a way
  // that Stop can interrupt.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The metric names are built from `settings_`, not from the parameter, which has been moved from.
// This relies on `settings_` being declared before the metric members, since members are
// initialized in declaration order.
Scrubber::Scrubber(ScrubSettings settings, platform::metrics::Registry& registry)
    : settings_(std::move(settings)),
      bytes_verified_(CounterNamed(registry,
                                   settings_.metrics_prefix + "_scrub_bytes_verified_total",
                                   "Bytes of stored files the background scrub read and compared "
                                   "with their digests")),
      mismatches_(CounterNamed(registry, settings_.metrics_prefix + "_scrub_mismatches_total",
                               "Stored files the background scrub found not to match their "
                               "digests")),
      last_pass_(
          platform::metrics::MustGauge(
              registry, {settings_.metrics_prefix + "_scrub_last_complete_pass_timestamp_seconds",
                         "When this host last completed a background scrub pass (unix seconds; 0 "
                         "before the first)",
                         {}})
              .With({})) {}

Scrubber::~Scrubber() { Stop(); }

void Scrubber::Start() {
  // Without a positive rate no thread starts, so no lock file is created either.
  if (settings_.bytes_per_second <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Scrubber::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a waiter cannot check the flag, miss the notification and then
    // sleep out its full period.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t Scrubber::CompletePasses() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

void Scrubber::run() {
  int lock_fd = -1;
  while (lock_fd < 0) {
    lock_fd = TryScrubLock();
    // A stop while still waiting for the lock leaves here, with no descriptor to close.
    if (lock_fd < 0 && !wait(settings_.retry)) return;
  }
  LOG(INFO) << "background scrub: this host scrubs the store at "
            << settings_.bytes_per_second / 1e6 << " MB/s";
  while (pass()) {
    // Set before `passes_` advances, so whoever sees the new count also finds the timestamp
    // updated.
    last_pass_.Set(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    if (!wait(settings_.pause)) break;
  }
  ::close(lock_fd);
}

bool Scrubber::pass() {
  const auto start = std::chrono::steady_clock::now();
  sd::StoredFiles listed = sd::ListStoredFiles();
  for (const auto& line : listed.unreadable) LOG(ERROR) << "background scrub: " << line;
  std::int64_t bytes = 0, files = 0, mismatches = 0, undigested = 0;
  for (const auto& file : listed.files) {
    auto verified = sd::VerifyStoredFile(file, [&](std::size_t n) {
      bytes += static_cast<std::int64_t>(n);
      bytes_verified_.Inc(n);
      return pace(bytes, start);
    });
    {
      std::lock_guard lock(mutex_);
      // Tested before the verdict is used, because a stop may have cut the file's reading short.
      // The pass then ends without a summary and is not counted as complete.
      if (stopping_) return false;
    }
    switch (verified.verdict) {
      case sd::Verdict::kMismatch:
        ++mismatches;
        mismatches_.Inc();
        LOG(ERROR) << "background scrub: digest mismatch: " << file.path;
        break;
      case sd::Verdict::kNoDigest:
        ++undigested;
        break;
      case sd::Verdict::kUnreadable:
        LOG(ERROR) << "background scrub: " << verified.error->text;
        break;
      case sd::Verdict::kMatch:
      case sd::Verdict::kGone:
        break;
    }
    // Counts every file handled, including those gone or unreadable.
    ++files;
  }
  LOG(INFO) << "background scrub: pass over " << files << " files, " << bytes
            << " bytes: " << mismatches << " digest mismatches, " << undigested
            << " without digest";
  return true;
}

bool Scrubber::wait(std::chrono::nanoseconds period) {
  std::unique_lock lock(mutex_);
  // wait_for gives the flag's value, so a plain timeout returns true and a stop returns false,
  // even when the stop came before the call.
  return !wake_.wait_for(lock, period, [this] { return stopping_; });
}

bool Scrubber::pace(std::int64_t bytes, std::chrono::steady_clock::time_point since) {
  // The due time is reckoned from the start of the pass and all its bytes, not piece by piece: at
  // 2,000,000 bytes per second, 1 MiB is due 0.52 seconds after the start and 2 MiB after 1.05.
  // Time lost on a slow read is thus made up later, and a due time already past causes no sleep.
  const auto due =
      since +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bytes) / settings_.bytes_per_second));
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, due, [this] { return stopping_; });
}

}  // namespace scrubber
