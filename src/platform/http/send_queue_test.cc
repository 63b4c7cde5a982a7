// The unsent-bytes limit of a connection's socket follows what its client
// takes: small from the start and for a client that reads slowly, the
// system's own once a client takes its bytes fast, small again once such a
// client stops taking them.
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

TEST_F(SendQueueTest, TheLimitFollowsTheClientsPace) {
  const Clock::time_point t0 = Clock::now();
  SendQueue queue(server_, kSettings);
  EXPECT_EQ(Limit(), 256 * 1024) << "a new connection";

  // 1 MiB over a second: 1 MB/s, slow.
  for (int i = 1; i <= 16; ++i) queue.Sent(64 * 1024, t0 + milliseconds(60 * i));
  EXPECT_FALSE(queue.Fast());
  EXPECT_EQ(Limit(), 256 * 1024);

  // 1 MiB in 10 ms: fast; the server's limit goes.
  for (int i = 1; i <= 16; ++i) queue.Sent(64 * 1024, t0 + milliseconds(2000 + i));
  EXPECT_TRUE(queue.Fast());
  EXPECT_EQ(Limit(), 0) << "the system's setting";

  // Full soon after the last progress: a client that keeps up.
  queue.Full(t0 + milliseconds(2500));
  EXPECT_TRUE(queue.Fast());
  // Full a second and more after it: a client that stopped.
  queue.Full(t0 + milliseconds(3100));
  EXPECT_FALSE(queue.Fast());
  EXPECT_EQ(Limit(), 256 * 1024);
}

TEST_F(SendQueueTest, APauseBetweenRepliesIsNotASlowClient) {
  const Clock::time_point t0 = Clock::now();
  SendQueue queue(server_, kSettings);
  // Half a window, a pause of a minute (kept alive between requests), then
  // a fast reply: the pause does not count against the client's pace.
  queue.Sent(512 * 1024, t0);
  queue.Sent(512 * 1024, t0 + milliseconds(60'000));
  EXPECT_FALSE(queue.Fast()) << "the measurement restarted after the pause";
  queue.Sent(512 * 1024, t0 + milliseconds(60'005));
  EXPECT_TRUE(queue.Fast());
}

TEST_F(SendQueueTest, NoLimitOfTheServersWhenSwitchedOff) {
  SendQueue queue(server_, SendQueueSettings{.slow_limit = 0});
  EXPECT_TRUE(queue.Fast());
  EXPECT_EQ(Limit(), 0);
}

}  // namespace
}  // namespace platform::http::internal
