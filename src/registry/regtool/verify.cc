/*
 * Checks stored files against their digest records, or makes the records that are lacking. Both
 * entry points list the store, read the files on several threads into a results vector with one
 * slot per file, then go through that vector on the calling thread to build the report and print
 * it. A ProgressLine lives just as long as the parallel reading, so its output never mixes with
 * the report lines. FillDigests hashes without the store lock and takes it only to recheck and
 * write the records.
 */
#include "registry/regtool/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/stored_files.h"

namespace regtool {

namespace sd = storage_driver;

namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// Uses decimal megabytes, unlike Bytes: 6,000,000 bytes in 2 seconds give "3 MB/s". A zero
// duration yields 0 instead of a division by zero.
std::string Rate(double bytes, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MB/s", seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return text;
}

// One line rewritten in place twice a second while files are read.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, std::int64_t total, bool enabled)
      : out_(out), total_(total), start_(Clock::now()) {
    // Started in the constructor body, when all members that Run uses are already initialized.
    // Without `enabled` there is no thread, and Stop then writes nothing to the stream.
    if (enabled) thread_ = std::thread([this] { Run(); });
  }
  ~ProgressLine() { Stop(); }
  // Called by several workers at once, hence the atomic counter; the mutex guards only the stop
  // flag.
  bool Add(std::size_t bytes) {
    done_.fetch_add(static_cast<std::int64_t>(bytes));
    return true;
  }
  void Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Joining before the line is erased leaves this thread as the only writer to `out_`, so Run
    // cannot redraw the line afterwards.
    thread_.join();
    out_ << "\r\033[K";
    out_.flush();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value: false after a 500 ms timeout, which redraws the
    // line, and true once stopping, which ends the loop. Work that finishes within the first 500
    // ms shows no progress.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; })) {
      const double done = static_cast<double>(done_.load());
      const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      const double rate = seconds > 0 ? done / seconds : 0;
      out_ << "\r\033[K" << Bytes(done) << " of " << Bytes(static_cast<double>(total_)) << ", "
           << Rate(done, seconds);
      // Nothing read yet means no rate to divide by. With 100 MB of 300 MB done in 2 seconds, the
      // rate is 50 MB/s and the remaining 200 MB give "4 s left".
      if (rate > 0) {
        out_ << ", " << static_cast<long long>((static_cast<double>(total_) - done) / rate)
             << " s left";
      }
      out_.flush();
    }
  }

  std::ostream& out_;
  const std::int64_t total_;
  const Clock::time_point start_;
  std::atomic<std::int64_t> done_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs `work` for every index on up to `threads` threads.
void ForEachFile(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    // fetch_add hands each index to exactly one thread, so `work` may write to its own slot
    // without a lock. A thread that draws a long file does not hold up the others.
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> pool;
  // The calling thread is one of the workers: 8 threads for 3 files give 3 workers, 2 of them in
  // the pool. 0 threads count as 1, and with no files run() returns at once.
  const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), count);
  for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(run);
  run();
  for (auto& thread : pool) thread.join();
}

std::int64_t TotalBytes(const std::vector<sd::StoredFile>& files) {
  std::int64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

void PrintSummary(const VerifyReport& report, const char* verb, std::ostream& out) {
  // The seconds are cut, not rounded, to one decimal: 2.97 becomes 29 and prints as 2.9.
  out << verb << " " << report.files << " files, " << Bytes(static_cast<double>(report.bytes))
      << " in " << static_cast<long long>(report.seconds * 10) / 10.0 << " s ("
      << Rate(static_cast<double>(report.bytes), report.seconds)
      << "): " << report.mismatches.size() << " digest mismatches, " << report.no_digest.size()
      << " without digest";
  if (!report.filled.empty()) out << ", " << report.filled.size() << " digests recorded";
  if (!report.unreadable.empty()) out << ", " << report.unreadable.size() << " unreadable";
  out << "\n";
}

}  // namespace

VerifyReport VerifyStore(std::ostream& out, const VerifyOptions& options) {
  const auto start = Clock::now();
  sd::StoredFiles listed = sd::ListStoredFiles();
  VerifyReport report;
  report.unreadable = listed.unreadable;
  // Sized before the threads start, so the vector never reallocates while they write to it.
  std::vector<sd::Verification> results(listed.files.size());
  {
    ProgressLine progress(out, TotalBytes(listed.files), options.progress);
    ForEachFile(listed.files.size(), options.threads, [&](std::size_t i) {
      results[i] =
          sd::VerifyStoredFile(listed.files[i], [&](std::size_t n) { return progress.Add(n); });
    });
  }
  // Goes in listing order, so the order of the report does not depend on which thread finished
  // first.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& path = listed.files[i].path;
    // Added for every verdict, so bytes read from a file that then turned out gone or unreadable
    // count here though the file is not in `files`.
    report.bytes += results[i].bytes;
    switch (results[i].verdict) {
      case sd::Verdict::kMatch:
        ++report.files;
        break;
      case sd::Verdict::kMismatch:
        ++report.files;
        report.mismatches.push_back(path);
        break;
      case sd::Verdict::kNoDigest:
        ++report.files;
        report.no_digest.push_back(path);
        break;
      case sd::Verdict::kGone:
        break;
      case sd::Verdict::kUnreadable:
        report.unreadable.push_back(results[i].error->text);
        break;
    }
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& path : report.mismatches) out << "digest mismatch: " << path << "\n";
  for (const auto& path : report.no_digest) out << "no digest: " << path << "\n";
  for (const auto& line : report.unreadable) out << "unreadable: " << line << "\n";
  if (!report.no_digest.empty()) {
    out << "files without digest get one with: regtool check --fill-digests\n";
  }
  PrintSummary(report, "verified", out);
  return report;
}

VerifyReport FillDigests(std::ostream& out, const VerifyOptions& options) {
  const auto start = Clock::now();
  sd::StoredFiles listed = sd::ListStoredFiles();
  VerifyReport report;
  report.unreadable = listed.unreadable;
  std::vector<sd::StoredFile> missing;
  for (const auto& file : listed.files) {
    // Three outcomes: an error is reported and the file is not hashed, an existing record needs
    // nothing, and only a successful read with no value puts the file on the list.
    auto recorded = sd::ReadStoredDigest(file);
    if (!recorded.ok()) {
      report.unreadable.push_back(file.path + ": " + recorded.error->text);
    } else if (!recorded.value) {
      missing.push_back(file);
    }
  }
  // Hashing is the slow part, so it runs before the lock is taken. The price is that files and
  // records may change meanwhile, which the loop under the lock checks for.
  std::vector<sd::Result<sd::HashedFile>> hashed(missing.size());
  {
    ProgressLine progress(out, TotalBytes(missing), options.progress);
    ForEachFile(missing.size(), options.threads, [&](std::size_t i) {
      hashed[i] = sd::HashStoredFile(missing[i], [&](std::size_t n) { return progress.Add(n); });
    });
  }
  // Under the lock no file of the store is removed or replaced; a record is
  // written only for the very file that was read, and never over one that a
  // push wrote meanwhile.
  sd::StoreLock lock(sd::StoreLock::Mode::kExclusive);
  // Without the lock nothing is written: the hashes are discarded and the report returns with the
  // lock error added and no summary printed.
  if (!lock.held()) {
    out << "No digest recorded: " << lock.error()->text << "\n";
    report.unreadable.push_back(lock.error()->text);
    return report;
  }
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const sd::StoredFile& file = missing[i];
    if (!hashed[i].ok()) {
      // A file that vanished before it could be hashed needs no record, so it is not reported.
      if (!hashed[i].error->NotExist()) report.unreadable.push_back(hashed[i].error->text);
      continue;
    }
    // Counts what was hashed, not what was recorded, so `files` can exceed the size of `filled`.
    ++report.files;
    report.bytes += hashed[i].value.bytes;
    // Every file hashed here either gets its record or is named below.
    auto now = sd::ReadStoredDigest(file);
    if (!now.ok()) {
      report.unreadable.push_back(file.path + ": " + now.error->text);
      continue;
    }
    if (now.value) continue;  // a push recorded it meanwhile
    const auto identity = sd::IdentityOf(file);
    if (!identity) continue;  // removed meanwhile
    // The digest belongs to the content that was read. If the path now holds another file,
    // recording it would make an intact file show up as a mismatch.
    if (*identity != hashed[i].value.identity) {
      report.no_digest.push_back(file.path);  // replaced meanwhile: hash it again
      continue;
    }
    if (auto err = sd::WriteStoredDigest(file, hashed[i].value.digest)) {
      report.unreadable.push_back(file.path + ": " + err->text);
      continue;
    }
    report.filled.push_back(file.path);
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& path : report.filled) out << "digest recorded: " << path << "\n";
  for (const auto& path : report.no_digest) out << "no digest: " << path << "\n";
  for (const auto& line : report.unreadable) out << "unreadable: " << line << "\n";
  PrintSummary(report, "hashed", out);
  return report;
}

}  // namespace regtool
