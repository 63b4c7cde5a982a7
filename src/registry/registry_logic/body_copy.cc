#include "registry/registry_logic/body_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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

// Buffers in flight between the copy and the hashing thread, and the bytes
// hashed on the copying thread before that thread starts.
constexpr std::size_t kHashBuffers = 4;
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

}  // namespace

BodyCopyResult CopyBody(BodyStream* body, int fd, const BodyCopyOptions& options,
                        platform::digest::Sha256Digest* digest) {
  BodyCopyResult result;
  if (body == nullptr) {
    if (digest != nullptr) *digest = platform::digest::Sha256Of("");
    return result;
  }
  std::size_t capacity = std::max<std::size_t>(options.buffer_bytes, 1);
  struct stat st;
  if (sd::Calls().Fstat(fd, &st) == 0 && st.st_blksize > 0) {
    capacity = std::max(
        capacity, std::min(static_cast<std::size_t>(st.st_blksize), options.max_buffer_bytes));
  }
  // Without a digest one buffer of our own; with one, the pipe's buffers.
  std::unique_ptr<char[]> own;
  std::optional<platform::digest::Sha256Pipe> pipe;
  if (digest != nullptr) {
    pipe.emplace(platform::digest::Sha256PipeOptions{capacity, kHashBuffers, kHashInlineBytes});
  } else {
    own = std::make_unique<char[]>(capacity);
  }
  BackgroundSync sync(fd, options.sync_interval);
  std::int64_t flushed = 0;  // bytes whose writeback has been started
  for (;;) {
    char* buffer = pipe ? pipe->Acquire() : own.get();
    std::error_code ec;
    std::size_t n = 0;
    bool ended = false;
    // With a digest the buffer is filled before it is written and handed
    // on: fewer, larger hand-overs to the hashing thread.
    do {
      std::size_t got = body->Read(buffer + n, capacity - n, ec);
      if (ec) break;
      if (got == 0) {
        ended = true;
        break;
      }
      n += got;
    } while (pipe && n < capacity);
    if (n > 0 && !WriteAll(fd, buffer, n)) {
      result.error = std::strerror(errno);
      if (pipe) pipe->Submit(buffer, 0);
      break;
    }
    if (pipe) pipe->Submit(buffer, n);
    result.copied += static_cast<std::int64_t>(n);
    if (ec) {
      result.error = ec.message();
      break;
    }
    if (options.writeback_window > 0 && result.copied - flushed >= options.writeback_window) {
      // Only starts writeback: a failure here shows in the syncs.
      ::sync_file_range(fd, flushed, result.copied - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = result.copied;
      sync.Progress(result.copied);
    }
    if (ended) break;
  }
  sync.Stop();
  if (const int err = sync.Error(); err != 0 && !result.error) {
    result.error = std::string("sync: ") + std::strerror(err);
  }
  if (pipe) {
    platform::digest::Sha256Digest computed = pipe->Finish();
    if (!result.error) *digest = computed;
  }
  return result;
}

}  // namespace registry_logic
