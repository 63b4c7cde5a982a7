/*
 * These tests run the client's send loop on a second thread against a scripted sender that can
 * fail or block on demand. The fixture starts the loop and waits until the client accepts
 * messages; each test then offers messages and checks the sender's record of attempts. Waits on
 * recorded progress order the two threads, while short sleeps only give a producer time to block.
 */
#include "common/eventLog/messages_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/eventLog/testing_sender.h"
#include "common/eventLog/testing_wait.h"

namespace eventLog {
namespace {

using centralLogging::ErrorKind;
using centralLogging::Message;
using namespace std::chrono_literals;
using eventLog::testing::Eventually;

Message Line(const std::string& content) { return Message("", "", "", content); }

class MessagesClientTest : public ::testing::Test {
 protected:
  // Returns once the client reports running, because a message offered earlier would be refused as
  // paused.
  void StartClient(MessagesClientSettings settings = {}) {
    client_ = std::make_unique<MessagesClient>(sender_, settings);
    loop_ = std::thread([this] { EXPECT_FALSE(client_->Start()); });
    ASSERT_TRUE(Eventually([&] { return client_->Running(); }));
  }
  void TearDown() override {
    // Stop must precede the join, since the loop ends only when stopped. The joinable check covers
    // tests that already joined the thread themselves.
    if (client_) client_->Stop();
    if (loop_.joinable()) loop_.join();
  }

  std::shared_ptr<testing::ScriptedSender> sender_ = std::make_shared<testing::ScriptedSender>();
  std::unique_ptr<MessagesClient> client_;
  std::thread loop_;
};

TEST_F(MessagesClientTest, RefusesBeforeItStarts) {
  MessagesClient client(sender_);
  auto error = client.NewMessage(Line("a"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kClientPaused);
  EXPECT_EQ(error->Text(), "Client is paused");
}

TEST_F(MessagesClientTest, SendsInOrder) {
  StartClient();
  for (const char* each : {"a", "b", "c"}) EXPECT_FALSE(client_->NewMessage(Line(each)));
  ASSERT_TRUE(sender_->WaitForAttempts(3));
  EXPECT_EQ(sender_->Attempts(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MessagesClientTest, PausedClientResendsTheSameMessageAndRefusesNewOnes) {
  StartClient({.queueBufferSize = 100, .resendDelay = 50ms});
  sender_->SetFailing(true);
  ASSERT_FALSE(client_->NewMessage(Line("a")));
  // Three attempts are the original send, the immediate resend and one resend after 50 ms, so the
  // client is well inside its retry loop.
  ASSERT_TRUE(sender_->WaitForAttempts(3));
  EXPECT_FALSE(client_->Running());
  auto refused = client_->NewMessage(Line("b"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::kClientPaused);
  EXPECT_EQ(refused->Text(), "Client is paused");

  sender_->SetFailing(false);
  // Running turns true only after the pause that follows the successful resend, so waiting for it
  // keeps "c" from being refused.
  ASSERT_TRUE(Eventually([&] { return client_->Running(); }));
  ASSERT_FALSE(client_->NewMessage(Line("c")));
  ASSERT_TRUE(Eventually([&] { return sender_->Attempts().back() == "c"; }));
  auto attempts = sender_->Attempts();
  // Every attempt before the last must be "a": the refused "b" never entered the queue, and "c"
  // was not sent ahead of the retried message.
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) EXPECT_EQ(attempts[i], "a");
}

TEST_F(MessagesClientTest, ResendsAreSpacedByTheDelay) {
  StartClient({.queueBufferSize = 100, .resendDelay = 100ms});
  sender_->SetFailing(true);
  // Taken before the message is offered, so the measured time covers all the delays: attempts at
  // about 0, 0, 100 and 200 ms give at least 200 ms.
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(client_->NewMessage(Line("a")));
  // The failure, an immediate resend, then one resend per delay.
  ASSERT_TRUE(sender_->WaitForAttempts(4));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(MessagesClientTest, AfterStopMessagesAreAcceptedAndDropped) {
  StartClient();
  client_->Stop();
  loop_.join();
  EXPECT_FALSE(client_->NewMessage(Line("late")));
  EXPECT_TRUE(sender_->Attempts().empty());
}

TEST_F(MessagesClientTest, StopEndsAPausedClientAtOnce) {
  StartClient({.queueBufferSize = 100, .resendDelay = std::chrono::minutes(1)});
  sender_->SetFailing(true);
  ASSERT_FALSE(client_->NewMessage(Line("a")));
  // After the second attempt the loop is in, or about to enter, its one-minute pause; finishing
  // within a second shows that Stop interrupts it.
  ASSERT_TRUE(sender_->WaitForAttempts(2));
  auto stopping = std::chrono::steady_clock::now();
  client_->Stop();
  loop_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

TEST_F(MessagesClientTest, FullQueueMakesProducersWaitUntilStop) {
  StartClient({.queueBufferSize = 2, .resendDelay = 10ms});
  sender_->Hold(true);
  ASSERT_FALSE(client_->NewMessage(Line("taken")));
  // Without this wait "taken" might still fill one of the two places, and "q2" would block the
  // test thread itself.
  ASSERT_TRUE(sender_->WaitForEntered(1));  // the loop took it and waits in Send
  ASSERT_FALSE(client_->NewMessage(Line("q1")));
  ASSERT_FALSE(client_->NewMessage(Line("q2")));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_FALSE(client_->NewMessage(Line("q3")));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // waits while the queue is full
  // Releasing the sender lets the loop take "q1", which frees the place the producer is waiting
  // for.
  sender_->Hold(false);
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  producer.join();
  ASSERT_TRUE(sender_->WaitForAttempts(4));
  EXPECT_EQ(sender_->Attempts(), (std::vector<std::string>{"taken", "q1", "q2", "q3"}));
}

TEST_F(MessagesClientTest, StopReleasesAWaitingProducer) {
  StartClient({.queueBufferSize = 1, .resendDelay = 10ms});
  sender_->Hold(true);
  ASSERT_FALSE(client_->NewMessage(Line("taken")));
  ASSERT_TRUE(sender_->WaitForEntered(1));
  ASSERT_FALSE(client_->NewMessage(Line("q1")));
  std::thread producer([&] { EXPECT_FALSE(client_->NewMessage(Line("q2"))); });
  std::this_thread::sleep_for(20ms);
  // The sender is still held here, so the producer can only return because of the stop, not
  // because room appeared.
  client_->Stop();
  producer.join();
  sender_->Hold(false);
  loop_.join();
  // The send in progress completes once released, but the queued "q1" is abandoned and "q2" was
  // dropped.
  EXPECT_EQ(sender_->Attempts(), (std::vector<std::string>{"taken"}));
}

TEST_F(MessagesClientTest, StartIsEffectiveOnce) {
  StartClient();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->Start());  // returns at once: the loop runs elsewhere
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace eventLog
