#include "registry/registry_logic/body_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/digest/sha256_pipe.h"
#include "registry/storage_driver/system_calls.h"

namespace registry_logic {

namespace sd = storage_driver;

namespace {

// Buffers in flight among the receiving thread, the writing thread and the
// hashing thread: 2 MiB with 256 KiB buffers, 8 MiB on a file system whose
// block size takes them to max_buffer_bytes (1 MiB). The cap of pushes in
// progress bounds their sum.
constexpr std::size_t kHashBuffers = 8;
constexpr std::uint64_t kHashInlineBytes = 1024 * 1024;

// Syncs the file from a thread of its own each time the copy has written
// another interval. Started with the first interval: small files never
// start it.
class BackgroundSync {
 public:
  BackgroundSync(int fd, std::int64_t interval) : fd_(fd), interval_(interval) {}
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  ~BackgroundSync() { Stop(); }

  // Reports the bytes written so far.
  void Progress(std::int64_t written) {
    if (interval_ <= 0 || written < interval_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = written;
    }
    if (thread_.joinable()) {
      wake_.notify_one();
      return;
    }
    if (started_) return;  // the thread could not be started
    started_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to spare: the caller's final fsync does all the work.
    }
  }

  // Ends the thread after the sync in progress, if any. Idempotent.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // The errno of the first failed sync, 0 if none failed.
  int Error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void Run() {
    std::int64_t synced = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || written_ - synced >= interval_; });
      if (stopping_) return;
      synced = written_;
      lock.unlock();
      const int failed = sd::Calls().Fsync(fd_) != 0 ? errno : 0;
      lock.lock();
      if (failed != 0) {
        error_ = failed;
        return;
      }
    }
  }

  const int fd_;
  const std::int64_t interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::int64_t written_ = 0;
  bool stopping_ = false;
  int error_ = 0;
  bool started_ = false;  // used by the copying thread only
  std::thread thread_;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = sd::Calls().Write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// The file's side of a copy: writes each buffer in stream order, starts
// its writeback, reports progress to the background sync, and hands the
// buffer on to the hashing pipe. Runs on a thread of its own when one can
// be started (after the first MiB), so receiving the next buffers overlaps
// writing them: each write allocates and fills page cache, which took as
// long as the receipt itself.
class FileSide {
 public:
  FileSide(int fd, const BodyCopyOptions& options, platform::digest::Sha256Pipe& pipe)
      : fd_(fd), options_(options), pipe_(pipe), sync_(fd, options.sync_interval) {}
  FileSide(const FileSide&) = delete;
  FileSide& operator=(const FileSide&) = delete;
  ~FileSide() { Finish(); }

  // Takes a buffer from the pipe with its first `size` bytes; false once a
  // write has failed (the buffer went back to the pipe all the same).
  bool Put(char* buffer, std::size_t size) {
    // A small file never starts the thread.
    if (!started_ && written_ >= static_cast<std::int64_t>(kHashInlineBytes)) {
      started_ = true;
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to spare: everything is written here.
      }
    }
    if (!thread_.joinable()) {
      Write(buffer, size);
      std::lock_guard<std::mutex> lock(mutex_);
      return !error_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(buffer, size);
    queued_.notify_one();
    return !error_;
  }

  // Writes what was put, ends the thread and the background sync; the bytes
  // written and the first failure.
  BodyCopyResult Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
      }
      queued_.notify_one();
      thread_.join();
    }
    sync_.Stop();
    BodyCopyResult result;
    std::lock_guard<std::mutex> lock(mutex_);
    result.copied = copied_;
    result.error = error_;
    if (const int err = sync_.Error(); err != 0 && !result.error) {
      result.error = std::string("sync: ") + std::strerror(err);
    }
    return result;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [buffer, size] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Write(buffer, size);
      lock.lock();
    }
  }

  // On the writing thread (or the receiving one without it).
  void Write(char* buffer, std::size_t size) {
    bool failed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed = error_.has_value();
    }
    if (failed || (size > 0 && !WriteAll(fd_, buffer, size))) {
      std::string text = failed ? std::string() : std::strerror(errno);
      pipe_.Submit(buffer, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::move(text);
      return;
    }
    pipe_.Submit(buffer, size);
    written_ += static_cast<std::int64_t>(size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      copied_ = written_;
    }
    if (options_.writeback_window > 0 && written_ - flushed_ >= options_.writeback_window) {
      // Only starts writeback: a failure here shows in the syncs.
      ::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
      sync_.Progress(written_);
    }
  }

  const int fd_;
  const BodyCopyOptions& options_;
  platform::digest::Sha256Pipe& pipe_;
  BackgroundSync sync_;                     // driven by the writing thread only
  std::int64_t written_ = 0, flushed_ = 0;  // the writing thread's
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::pair<char*, std::size_t>> queue_;
  bool closed_ = false;
  bool started_ = false;  // the receiving thread's: a thread was tried
  std::int64_t copied_ = 0;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace

namespace {

// Without a digest: one buffer, each read written at once.
BodyCopyResult CopyPlain(BodyStream* body, int fd, const BodyCopyOptions& options,
                         std::size_t capacity) {
  BodyCopyResult result;
  auto buffer = std::make_unique<char[]>(capacity);
  BackgroundSync sync(fd, options.sync_interval);
  std::int64_t flushed = 0;  // bytes whose writeback has been started
  for (;;) {
    std::error_code ec;
    std::size_t n = body->Read(buffer.get(), capacity, ec);
    if (n > 0 && !WriteAll(fd, buffer.get(), n)) {
      result.error = std::strerror(errno);
      break;
    }
    result.copied += static_cast<std::int64_t>(n);
    if (ec) {
      result.error = ec.message();
      break;
    }
    if (options.writeback_window > 0 && result.copied - flushed >= options.writeback_window) {
      ::sync_file_range(fd, flushed, result.copied - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = result.copied;
      sync.Progress(result.copied);
    }
    if (n == 0) break;
  }
  sync.Stop();
  if (const int err = sync.Error(); err != 0 && !result.error) {
    result.error = std::string("sync: ") + std::strerror(err);
  }
  return result;
}

}  // namespace

BodyCopyResult CopyBody(BodyStream* body, int fd, const BodyCopyOptions& options,
                        platform::digest::Sha256Digest* digest) {
  if (body == nullptr) {
    if (digest != nullptr) *digest = platform::digest::Sha256Of("");
    return {};
  }
  std::size_t capacity = std::max<std::size_t>(options.buffer_bytes, 1);
  struct stat st;
  if (sd::Calls().Fstat(fd, &st) == 0 && st.st_blksize > 0) {
    capacity = std::max(
        capacity, std::min(static_cast<std::size_t>(st.st_blksize), options.max_buffer_bytes));
  }
  if (digest == nullptr) return CopyPlain(body, fd, options, capacity);
  // Three stages over the pipe's buffers: this thread receives, the file
  // side writes, the pipe hashes. Each buffer is filled before it is handed
  // on: fewer, larger writes and hand-overs.
  platform::digest::Sha256Pipe pipe(
      platform::digest::Sha256PipeOptions{capacity, kHashBuffers, kHashInlineBytes});
  std::optional<std::string> read_error;
  {
    FileSide file(fd, options, pipe);
    for (;;) {
      char* buffer = pipe.Acquire();
      std::error_code ec;
      std::size_t n = 0;
      bool ended = false;
      do {
        std::size_t got = body->Read(buffer + n, capacity - n, ec);
        if (ec) break;
        if (got == 0) {
          ended = true;
          break;
        }
        n += got;
      } while (n < capacity);
      const bool writing = file.Put(buffer, n);
      if (ec) read_error = ec.message();
      if (ec || ended || !writing) break;
    }
    BodyCopyResult result = file.Finish();
    platform::digest::Sha256Digest computed = pipe.Finish();
    if (!result.error) result.error = read_error;
    if (!result.error) *digest = computed;
    return result;
  }
}

}  // namespace registry_logic
