// The queue in front of a sender: producers offer messages, one send task
// posts them in order. While a send fails the client is paused: it retries
// that message until it goes through and refuses new ones meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/centralLogging/message.h"

namespace eventLog {

struct MessagesClientSettings {
  std::size_t queueBufferSize = 100;
  // Pause after every attempt to resend a failed message.
  std::chrono::milliseconds resendDelay{std::chrono::seconds(5)};
};

class MessagesClient {
 public:
  // `sender` must stay usable until Start has returned.
  explicit MessagesClient(std::shared_ptr<centralLogging::MessageSender> sender,
                          MessagesClientSettings settings = {});
  MessagesClient(const MessagesClient&) = delete;
  MessagesClient& operator=(const MessagesClient&) = delete;

  // Makes the queue, starts accepting, and runs the send loop in the calling
  // thread until Stop; always returns no error. Only the first call does
  // anything; later ones return at once. A message taken from the queue is
  // sent until a send succeeds (each failure is logged; a resend is
  // followed by resendDelay, also the one that succeeds) or until Stop.
  centralLogging::MaybeError Start();

  // Ends the client for good: the send loop ends after the send in progress
  // (a paused client stops retrying), queued messages are not sent, and
  // producers waiting for room return. Does not wait for Start to return.
  void Stop();

  // Stopped: accepted and dropped, no error. Not started or paused: a
  // ClientPausedError "Client is paused". Otherwise queued, waiting while
  // the queue is full.
  centralLogging::MaybeError NewMessage(const centralLogging::Message& message);

  bool Running() const { return running_.load(); }
  bool Stopped() const { return stop_.load(); }

 private:
  // The next message, or nothing once stopped.
  bool Take(centralLogging::Message& out);
  // Waits up to `delay`; false when stopped.
  bool Pause(std::chrono::milliseconds delay);

  std::shared_ptr<centralLogging::MessageSender> sender_;
  MessagesClientSettings settings_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};  // Start's once
  std::mutex mutex_;
  std::condition_variable changed_;  // a message came, room came, or stop
  std::deque<centralLogging::Message> messagesChannel_;
};

}  // namespace eventLog
