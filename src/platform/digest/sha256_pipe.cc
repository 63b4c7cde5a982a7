#include "platform/digest/sha256_pipe.h"

#include <algorithm>
#include <system_error>

namespace platform::digest {

namespace {

Sha256PipeOptions AtLeastOne(Sha256PipeOptions options) {
  options.buffer_bytes = std::max<std::size_t>(options.buffer_bytes, 1);
  options.buffers = std::max<std::size_t>(options.buffers, 1);
  return options;
}

}  // namespace

Sha256Pipe::Sha256Pipe(const Sha256PipeOptions& options) : options_(AtLeastOne(options)) {}

Sha256Pipe::~Sha256Pipe() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_one();
  thread_.join();
}

char* Sha256Pipe::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (free_.empty() && owned_.size() < options_.buffers) {
    owned_.push_back(std::make_unique<char[]>(options_.buffer_bytes));
    return owned_.back().get();
  }
  copier_waiting_ = true;
  freed_.wait(lock, [this] { return !free_.empty(); });
  copier_waiting_ = false;
  char* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void Sha256Pipe::Submit(char* buffer, std::size_t size) {
  if (!started_ && hashed_inline_ + size > options_.inline_bytes && size > 0) {
    started_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to spare: everything is hashed here.
    }
  }
  // A buffer that comes straight back (hashed here, or given back unhashed)
  // wakes a copier waiting for one: with Submit on another thread than
  // Acquire, that copier may be waiting now.
  if (!thread_.joinable()) {
    hash_.Update(buffer, size);
    hashed_inline_ += size;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(buffer);
    if (copier_waiting_) freed_.notify_one();
    return;
  }
  bool wake_hasher = false;
  bool wake_copier = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == 0) {
      free_.push_back(buffer);
      wake_copier = copier_waiting_;
    } else {
      queue_.emplace_back(buffer, size);
      wake_hasher = hasher_waiting_;
    }
  }
  // Only a waiting side is woken: a busy one takes the next buffer itself.
  if (wake_hasher) queued_.notify_one();
  if (wake_copier) freed_.notify_one();
}

void Sha256Pipe::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      hasher_waiting_ = true;
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      hasher_waiting_ = false;
      continue;
    }
    auto [buffer, size] = queue_.front();
    queue_.pop_front();
    lock.unlock();
    hash_.Update(buffer, size);
    lock.lock();
    free_.push_back(buffer);
    if (copier_waiting_) freed_.notify_one();
  }
}

Sha256Digest Sha256Pipe::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;  // the thread drains the queue first
    }
    queued_.notify_one();
    thread_.join();
  }
  return hash_.Final();
}

}  // namespace platform::digest
