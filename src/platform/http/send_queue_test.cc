// The unsent-bytes limit of a connection's socket follows what its client
// takes: small from the start and for a client that reads slowly, the
// system's own once a client takes its bytes fast, small again once such a
// client slows down or stops.
#include "platform/http/send_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace platform::http::internal {
namespace {

using std::chrono::milliseconds;

// A connected loopback TCP socket (the server's end); the client's end is
// kept open beside it.
class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    ::close(server_);
    ::close(client_);
  }
  int Limit() const {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(server_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &length);
    return value;
  }

  int server_ = -1;
  int client_ = -1;
};

constexpr SendQueueSettings kSettings{
    .slow_limit = 256 * 1024, .window = 1 << 20, .fast_rate = 50e6};

// The queue's clock in these tests.
Clock::time_point fake_now;
Clock::time_point FakeNow() { return fake_now; }

TEST_F(SendQueueTest, TheLimitFollowsTheClientsPace) {
  const Clock::time_point t0 = Clock::now();
  fake_now = t0;
  SendQueue queue(server_, kSettings, &FakeNow);
  EXPECT_EQ(Limit(), 256 * 1024) << "a new connection";

  // 1 MiB over a second: 1 MB/s, slow.
  for (int i = 1; i <= 16; ++i) {
    fake_now = t0 + milliseconds(60 * i);
    queue.Sent(64 * 1024);
  }
  EXPECT_FALSE(queue.Fast());
  EXPECT_EQ(Limit(), 256 * 1024);

  // 1 MiB in 16 ms: fast; the server's limit goes.
  for (int i = 1; i <= 16; ++i) {
    fake_now = t0 + milliseconds(2000 + i);
    queue.Sent(64 * 1024);
  }
  EXPECT_TRUE(queue.Fast());
  EXPECT_EQ(Limit(), 0) << "the system's setting";

  // Full soon after a window began: a client that keeps up.
  fake_now = t0 + milliseconds(2100);
  queue.Sent(64 * 1024);
  fake_now = t0 + milliseconds(2500);
  queue.Full();
  EXPECT_TRUE(queue.Fast());
  // Full with less than a window taken in more than a second: it stopped.
  fake_now = t0 + milliseconds(3200);
  queue.Full();
  EXPECT_FALSE(queue.Fast());
  EXPECT_EQ(Limit(), 256 * 1024);
}

TEST_F(SendQueueTest, SmallRepliesOfAKeptAliveConnectionDoNotMakeItFast) {
  const Clock::time_point t0 = Clock::now();
  fake_now = t0;
  SendQueue queue(server_, kSettings, &FakeNow);
  // 4,096 replies of 256 bytes, one every 10 ms: 1 MiB in 41 s.
  for (int i = 0; i < 4096; ++i) {
    fake_now = t0 + milliseconds(10 * i);
    queue.Sent(256);
  }
  EXPECT_FALSE(queue.Fast());
  // Then a download the client takes fast: the next window measures it.
  for (int i = 1; i <= 16; ++i) {
    fake_now = t0 + milliseconds(50'000 + i);
    queue.Sent(64 * 1024);
  }
  EXPECT_TRUE(queue.Fast());
}

TEST_F(SendQueueTest, NoLimitOfTheServersWhenSwitchedOff) {
  SendQueue queue(server_, SendQueueSettings{.slow_limit = 0});
  EXPECT_TRUE(queue.Fast());
  EXPECT_EQ(Limit(), 0);
}

}  // namespace
}  // namespace platform::http::internal
