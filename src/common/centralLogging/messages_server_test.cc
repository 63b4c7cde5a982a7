/*
 * Runs the queue with a real consumer thread and a writer that can be stopped mid-write, to check
 * order, draining on close and both bounds. The bound tests follow one sequence: hold the writer,
 * let the consumer take a first message, fill the queue, see one more producer wait, then release.
 * Short sleeps give the consumer time to take that first message.
 */
#include "common/centralLogging/messages_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace centralLogging {
namespace {

using namespace std::chrono_literals;

// Records lines; can hold the consumer until released.
class RecordingWriter : public MessageWriter {
 public:
  MaybeError Write(const Formatable& message) override {
    std::unique_lock lock(mutex_);
    // Waiting gives up `mutex_`, so Release can get in while the consumer is held here.
    released_cv_.wait(lock, [&] { return released_; });
    lines_.push_back(message.Format());
    return std::nullopt;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = true;
  std::vector<std::string> lines_;
};

std::unique_ptr<Formatable> Line(const std::string& content) {
  return std::make_unique<Message>("m", "s", "h", content);
}

TEST(MessagesServerTest, StartWithoutWriterIsAConfigError) {
  MessagesServer server(nullptr, 200);
  auto error = server.Start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kLoggingConfig);
  EXPECT_EQ(error->Text(), "No writer defined");
}

TEST(MessagesServerTest, WritesInArrivalOrderAndDrainsOnClose) {
  RecordingWriter writer;
  std::atomic<int> idle_calls{0};
  MessagesServer server(&writer, 200, [&] { ++idle_calls; });
  // No consumer runs yet, so the count must stay within the capacity of 200 or this loop would
  // wait forever.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(server.IncomingMessage(Line(std::to_string(i))));
  EXPECT_EQ(server.Queued(), 50u);
  std::thread consumer([&] { EXPECT_FALSE(server.Start()); });
  // Close may come before the consumer enters Start; the 50 lines are still written, because Start
  // leaves its loop only once the queue is empty.
  server.Close();
  ASSERT_TRUE(server.WaitStopped(10s));
  // WaitStopped is also true when the consumer has not begun, so it is the join that guarantees
  // all lines are written before the checks below.
  consumer.join();
  auto lines = writer.Lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "h (m) " + std::to_string(i) + " ");
  EXPECT_GE(idle_calls.load(), 1);
  EXPECT_EQ(server.Queued(), 0u);
  EXPECT_EQ(server.Accepted(), 50u);
  EXPECT_EQ(server.Written(), 50u);
  EXPECT_FALSE(server.IncomingMessage(Line("late")));
  EXPECT_EQ(server.Accepted(), 50u);
  EXPECT_FALSE(server.Start());  // a later call returns at once
}

TEST(MessagesServerTest, AFullQueueMakesTheProducerWait) {
  RecordingWriter writer;
  writer.Hold();
  MessagesServer server(&writer, 200);
  std::thread consumer([&] { server.Start(); });
  // One message is taken by the held consumer, 200 fill the queue.
  ASSERT_TRUE(server.IncomingMessage(Line("x")));
  // The consumer takes everything queued at once. If "x" were still queued when the loop began, a
  // later batch could take many lines together and leave room for "y".
  std::this_thread::sleep_for(100ms);  // the consumer holds it
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(server.IncomingMessage(Line("x")));
  auto blocked = std::async(std::launch::async, [&] { return server.IncomingMessage(Line("y")); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  writer.Release();
  // "y" must be accepted before Close, which would turn a waiting producer away with false.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  server.Close();
  consumer.join();
  EXPECT_EQ(writer.Lines().size(), 202u);
}

TEST(MessagesServerTest, TheByteBoundHoldsBackLargeMessages) {
  RecordingWriter writer;
  writer.Hold();
  MessagesServer server(&writer, 200);
  std::thread consumer([&] { server.Start(); });
  // Half is 32 MiB. "a" and "b" together reach exactly 64 MiB, which is still allowed; "c" would
  // make 96 MiB and waits, although only 2 of 200 places are used. The sizes are just the numbers
  // passed in, so no large strings are needed.
  const std::size_t half = MessagesServer::kMaxQueuedBytes / 2;
  ASSERT_TRUE(server.IncomingMessage(Line("taken"), half));  // held by the consumer
  // Wait until the consumer holds it, so the queue is empty again.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(server.IncomingMessage(Line("a"), half));
  ASSERT_TRUE(server.IncomingMessage(Line("b"), half));
  auto blocked =
      std::async(std::launch::async, [&] { return server.IncomingMessage(Line("c"), half); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  writer.Release();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  server.Close();
  consumer.join();
  EXPECT_EQ(writer.Lines().size(), 4u);
}

}  // namespace
}  // namespace centralLogging
