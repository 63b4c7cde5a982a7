/*
 * Producers push messages into a bounded deque, and the thread inside Start pops them one at a
 * time and hands them to the sender. One mutex guards the deque, and one condition variable
 * signals arrivals, free room and stop, so each waiter rechecks its own predicate. A failed send
 * keeps its message in Start's local variable, outside the queue, until a resend succeeds.
 */
#include "common/eventLog/messages_client.h"

#include <glog/logging.h>

namespace eventLog {

MessagesClient::MessagesClient(std::shared_ptr<centralLogging::MessageSender> sender,
                               MessagesClientSettings settings)
    : sender_(std::move(sender)), settings_(settings) {}

centralLogging::MaybeError MessagesClient::Start() {
  if (started_.exchange(true)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    messagesChannel_.clear();
  }
  if (stop_.load()) return std::nullopt;
  running_.store(true);
  centralLogging::Message message;
  while (Take(message)) {
    auto error = sender_->Send(message);
    if (!error) continue;
    LOG(ERROR) << error->Text();
    running_.store(false);
    bool sent = false;
    while (!sent) {
      // The pause follows the attempt, so with a 5 s delay and instant sends the failure and
      // resends fall at 0, 0, 5 and 10 s.
      sent = !sender_->Send(message);
      if (!Pause(settings_.resendDelay)) return std::nullopt;
    }
    running_.store(!stop_.load());
  }
  return std::nullopt;
}

bool MessagesClient::Take(centralLogging::Message& out) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_.load() || !messagesChannel_.empty(); });
  if (stop_.load()) return false;
  out = std::move(messagesChannel_.front());
  messagesChannel_.pop_front();
  changed_.notify_all();  // room for a waiting producer
  return true;
}

bool MessagesClient::Pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so a new message's notification does not cut the delay
  // short.
  return !changed_.wait_for(lock, delay, [&] { return stop_.load(); });
}

void MessagesClient::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that no waiter can miss it between checking its predicate and falling
    // asleep.
    stop_.store(true);
    running_.store(false);
  }
  changed_.notify_all();
}

centralLogging::MaybeError MessagesClient::NewMessage(const centralLogging::Message& message) {
  if (stop_.load()) return std::nullopt;
  if (!running_.load()) return centralLogging::NewClientPausedError("Client is paused");
  std::unique_lock lock(mutex_);
  changed_.wait(
      lock, [&] { return stop_.load() || messagesChannel_.size() < settings_.queueBufferSize; });
  if (stop_.load()) return std::nullopt;
  messagesChannel_.push_back(message);
  // Producers and the send loop share this variable; notify_one might wake only another producer.
  changed_.notify_all();
  return std::nullopt;
}

}  // namespace eventLog
