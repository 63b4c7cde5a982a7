// The bounded queue between the request threads that receive log lines and
// the one consumer that writes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/centralLogging/errors.h"
#include "common/centralLogging/message.h"

namespace centralLogging {

class MessagesServer {
 public:
  // Queued messages hold at most this many bytes together (whatever their
  // count), so a queue full of large bodies stays bounded.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

  // `writer` (may be null: Start then refuses) must outlive the server.
  // `on_idle` runs on the consumer thread after each batch of messages is
  // written (the consumer takes everything queued at once), so it runs
  // whenever the queue has run empty and also under steady load.
  MessagesServer(MessageWriter* writer, std::size_t queueBufferSize,
                 std::function<void()> on_idle = {});

  // Runs the consumer in the calling thread until Close, writing every
  // message queued before it; later calls return at once. Without a writer:
  // LoggingConfigError "No writer defined".
  MaybeError Start();

  // Queues `message`, waiting while the queue is full. `bytes` is its size
  // for the byte bound. False once the server is closed (nothing queued).
  bool IncomingMessage(std::unique_ptr<Formatable> message, std::size_t bytes = 0);

  // Takes no more messages; the consumer writes what is queued and Start
  // returns.
  void Close();

  // Waits up to `limit` for the consumer to return after Close. True when it
  // has (or never ran).
  bool WaitStopped(std::chrono::milliseconds limit);

  bool Started() const;

  // Counters for an operator's view: messages taken into the queue,
  // written, refused by the writer (each logged), and queued right now.
  std::uint64_t Accepted() const { return accepted_.load(std::memory_order_relaxed); }
  std::uint64_t Written() const { return written_.load(std::memory_order_relaxed); }
  std::uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  std::size_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::unique_ptr<Formatable> message;
    std::size_t bytes;
  };

  MessageWriter* writer_;
  const std::size_t capacity_;
  std::function<void()> on_idle_;

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable stopped_cv_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  bool started_ = false;
  bool running_ = false;
  bool closed_ = false;

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::size_t> queued_{0};
};

}  // namespace centralLogging
