/*
 * Gathers lines under one mutex and passes them to the wrapped file as a single write.
 */
#include "platform/logging/batched_log_file.h"

namespace platform::logging {

void BatchedLogFile::Write(bool force_flush, time_t timestamp, const char* message,
                           size_t message_len) {
  std::lock_guard lock(mutex_);
  // Must precede the append, after which the buffer is no longer empty.
  if (pending_.empty()) pending_since_ = timestamp;
  pending_.append(message, message_len);
  if (force_flush || pending_.size() >= kBatchBytes) HandOn(force_flush);
}

void BatchedLogFile::Flush() {
  std::lock_guard lock(mutex_);
  // Comes first so that the file's flush covers the gathered lines.
  HandOn(false);
  file_->Flush();
}

google::uint32 BatchedLogFile::LogSize() {
  std::lock_guard lock(mutex_);
  return file_->LogSize() + static_cast<google::uint32>(pending_.size());
}

void BatchedLogFile::HandOn(bool force_flush) {
  if (pending_.empty()) return;
  file_->Write(force_flush, pending_since_, pending_.data(), pending_.size());
  pending_.clear();
}

}  // namespace platform::logging
