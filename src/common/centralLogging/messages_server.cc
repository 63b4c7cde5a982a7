#include "common/centralLogging/messages_server.h"

#include <glog/logging.h>

namespace centralLogging {

MessagesServer::MessagesServer(MessageWriter* writer, std::size_t queueBufferSize,
                               std::function<void()> on_idle)
    : writer_(writer),
      capacity_(queueBufferSize == 0 ? 1 : queueBufferSize),
      on_idle_(std::move(on_idle)) {}

MaybeError MessagesServer::Start() {
  if (writer_ == nullptr) return NewLoggingConfigError("No writer defined");
  std::unique_lock lock(mutex_);
  if (started_) return std::nullopt;
  started_ = true;
  running_ = true;
  std::deque<Entry> batch;
  for (;;) {
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) break;  // closed and drained
    // Everything queued is taken at once: the producers waiting for room are
    // woken once per batch instead of once per line (each wake of them all
    // for one free place starved this thread of the processor under load).
    batch.swap(queue_);
    queued_bytes_ = 0;
    queued_.store(0, std::memory_order_relaxed);
    lock.unlock();
    not_full_.notify_all();
    for (Entry& entry : batch) {
      if (MaybeError error = writer_->Write(*entry.message)) {
        LOG(ERROR) << error->Text();
        failed_.fetch_add(1, std::memory_order_relaxed);
      } else {
        written_.fetch_add(1, std::memory_order_relaxed);
      }
      entry.message.reset();
    }
    batch.clear();
    if (on_idle_) on_idle_();
    lock.lock();
  }
  running_ = false;
  stopped_cv_.notify_all();
  return std::nullopt;
}

bool MessagesServer::IncomingMessage(std::unique_ptr<Formatable> message, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] {
    if (closed_) return true;
    if (queue_.size() >= capacity_) return false;
    // One message alone may exceed the byte bound; it then goes alone.
    return queue_.empty() || queued_bytes_ + bytes <= kMaxQueuedBytes;
  });
  if (closed_) return false;
  queue_.push_back(Entry{std::move(message), bytes});
  queued_bytes_ += bytes;
  queued_.store(queue_.size(), std::memory_order_relaxed);
  accepted_.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

void MessagesServer::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool MessagesServer::WaitStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopped_cv_.wait_for(lock, limit, [&] { return !running_; });
}

bool MessagesServer::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace centralLogging
