/*
 * A background thread flushes glog's files once per interval until the destructor sets a flag,
 * wakes it and joins it.
 */
#include "common/eventLog/log_flusher.h"

#include <glog/logging.h>

namespace eventLog {

PeriodicLogFlush::PeriodicLogFlush(LogFlushSettings settings) : settings_(settings) {
  thread_ = std::thread([this] { Loop(); });
}

PeriodicLogFlush::~PeriodicLogFlush() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  google::FlushLogFiles(google::GLOG_INFO);
}

void PeriodicLogFlush::Loop() {
  std::unique_lock lock(mutex_);
  // The predicate catches a stop set before this wait began, such as during a flush.
  while (!wake_.wait_for(lock, settings_.interval, [this] { return stopping_; })) {
    // Flushed unlocked, so a slow disk does not hold the mutex.
    lock.unlock();
    google::FlushLogFiles(google::GLOG_INFO);  // every severity's file
    lock.lock();
  }
}

}  // namespace eventLog
