// A push the registry refuses before reading its body (more bytes declared
// than the disk holds) is answered at once, whether the build node waits for
// the answer or keeps sending, over a real server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"
#include "platform/router/router.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/testing_store.h"

namespace http_interface {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::HttpTestClient;
using platform::http::testing::RawConnection;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Far more than any test machine's free space.
constexpr const char* kHugeLength = "1152921504606846976";

// Runs the registry's real routes over a temporary store behind a loopback server, so that a
// refusal is seen as a client sees it, connection handling included.
class PushRefusalTest : public ::testing::Test {
 protected:
  PushRefusalTest() {
    RegistryServer registry;
    registry.RegisterRoutes(router_);
    registry.RegisterRoutesV2(router_);
    server_ = std::make_unique<platform::http::testing::TestServer>(router_.AsHandler());
  }

  // Member order matters: the store sets the base path before the constructor body starts the
  // server, and destruction runs in reverse, so the server goes before the router and the store's
  // directory.
  testing::TempStore store_;
  platform::router::Router router_;
  std::unique_ptr<platform::http::testing::TestServer> server_;
};

// Covers three client behaviours on a raw connection: waiting for permission to send, stopping
// after part of the body, and sending on without pause. In each, the declared length alone must
// bring the 507, since HandlePushMulti compares it with the free space before it creates a builder
// or reads a part.
TEST_F(PushRefusalTest, TooLargeForTheDiskIsAnsweredAtOnce) {
  const std::string head = std::string("POST /registry/vm?id=abc HTTP/1.1\r\nHost: x\r\n") +
                           "Content-Type: multipart/form-data; boundary=b0\r\n" +
                           "Content-Length: " + kHugeLength + "\r\n";
  const std::string part_start =
      "--b0\r\nContent-Disposition: form-data; name=\"image_files\"; filename=\"d.img\"\r\n\r\n";
  // The name labels failures, `sent` goes out in one piece, and `keeps_sending` starts a thread
  // that goes on with the body.
  struct Case {
    std::string name;
    std::string sent;
    bool keeps_sending;
  };
  const Case cases[] = {
      {"waits for 100-continue", head + "Expect: 100-continue\r\n\r\n", false},
      {"sent part of the body and waits", head + "\r\n" + part_start + std::string(50000, 'd'),
       false},
      {"keeps sending", head + "\r\n" + part_start, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.Send(c.sent));
    std::atomic<bool> answered{false};
    std::thread sender;
    if (c.keeps_sending) {
      sender = std::thread([&] {
        std::string chunk(64 * 1024, 'd');
        // Ends at the first of three events: the answer has been read, a send fails because the
        // connection is gone, or 2000 chunks of 64 KiB (125 MiB) are out. The bound keeps the
        // thread from running forever if no answer comes.
        for (int i = 0; i < 2000 && !answered.load() && raw.Send(chunk); ++i) {
        }
      });
    }
    auto start = Clock::now();
    // The closing brace ends the JSON error body, so the reply is complete without waiting for the
    // connection to close.
    std::string reply = raw.ReadUntil("}", 10s);
    answered.store(true);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 507 Insufficient Storage\r\n"));
    EXPECT_THAT(reply, HasSubstr("not enough disk space"));
    // An interim 100 would invite the client to send the body that is about to be refused.
    EXPECT_THAT(reply, Not(HasSubstr("100 Continue")));
    EXPECT_TRUE(raw.ClosedByPeer(5s));
    // Nothing between the thread's start and this join may leave the loop early, which is why the
    // checks above are EXPECT and not ASSERT: destroying a joinable std::thread terminates the
    // program.
    if (sender.joinable()) sender.join();
  }
  // The refusal comes before InitVersion, so not even a temporary version may remain.
  EXPECT_TRUE(store_.Versions("abc").empty());
}

TEST_F(PushRefusalTest, CurlGetsTheRefusalWithoutSendingTheBody) {
  HttpTestClient client;
  auto start = Clock::now();
  // curl announces the huge length, then waits for "100 Continue" (up to
  // 30 s in the test client) before it sends any of the body.
  auto reply = client.Send({.method = "POST",
                            .url = server_->Url("/registry/vm?id=abc"),
                            .headers = {{"Content-Type", "multipart/form-data; boundary=b0"},
                                        {"Content-Length", kHugeLength},
                                        {"Expect", "100-continue"}},
                            .body = std::string(1 << 20, 'd'),
                            .timeout = 10s});
  // The length is announced as 2^60 bytes while only 1 MiB is at hand, so the status can come only
  // from the header.
  EXPECT_EQ(reply.status, 507) << reply.error << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("not enough disk space"));
  EXPECT_TRUE(reply.interim_statuses.empty());
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace http_interface
