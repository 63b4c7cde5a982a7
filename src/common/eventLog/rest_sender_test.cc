#include "common/eventLog/rest_sender.h"

#include <gtest/gtest.h>

#include "common/eventLog/testing_log_service.h"

namespace eventLog {
namespace {

using centralLogging::ErrorKind;
using centralLogging::Message;

TEST(RestSender, PostsTheMessageInTheWireFormat) {
  testing::FakeLogService service;
  ASSERT_TRUE(service.ok());
  RestSender sender({service.Address() + "/log", "registry", "node1"}, NewLogAgentPoster());
  // Whatever the message held, the sender's names and an empty host go out.
  Message message("other", "other-service", "10.0.0.1:5", "a <b> & \"c\"\t\xff");
  EXPECT_FALSE(sender.Send(message));
  auto posts = service.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/log");
  EXPECT_EQ(posts[0].content_type, "application/json");
  EXPECT_EQ(posts[0].body,
            "{\"machine_name\":\"node1\",\"service\":\"registry\",\"host\":\"\",\"content\":"
            "\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\t\\ufffd\"}\n");
}

TEST(RestSender, MachineNameIsTheHostName) {
  // Nothing is sent in this test, so the address need not answer; only the constructor's choice of
  // names is examined.
  RestSender sender({"http://127.0.0.1:1/log", "registry", std::nullopt}, NewLogAgentPoster());
  EXPECT_EQ(sender.machineName(), HostName());
  EXPECT_FALSE(HostName().empty());
  auto made = NewRestSender("http://127.0.0.1:1/log", "svc");
  EXPECT_EQ(made->serverUrl(), "http://127.0.0.1:1/log");
  EXPECT_EQ(made->serviceName(), "svc");
}

// A poster that answers with a fixed reply, to read replies of every shape.
class CannedPoster : public Poster {
 public:
  explicit CannedPoster(PostResult reply) : reply_(std::move(reply)) {}
  // Ignores the address and body, so the sender's result depends on the reply alone.
  PostResult PostJson(const std::string&, const std::string&) override { return reply_; }

 private:
  PostResult reply_;
};

// Each case sets a reply without a transport error, so a failure must be kLogServer, never kIo.
// Bodies that are not objects, or whose members are not strings, fail with empty text because no
// message could be read.
TEST(RestSender, OnlyStatusOkIsSuccess) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;  // of the error
  } cases[] = {
      {200, R"({"status":"OK","body":null,"message":""})", true, ""},
      {500, R"({"status":"OK"})", true, ""},  // the status code is not looked at
      {200, R"({"status":"FAIL","body":null,"message":"disk full"})", false, "disk full"},
      {200, R"({"status":"ok","message":"x"})", false, "x"},
      {200, "not json", false, ""},
      {200, R"(["OK"])", false, ""},
      {200, R"({"status":1,"message":2})", false, ""},
      {413, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RestSender sender({"http://x/log", "registry", "m"},
                      std::make_shared<CannedPoster>(PostResult{c.status, c.body, std::nullopt}));
    auto error = sender.Send(Message());
    // Asserts rather than expects, so a wrong outcome ends the test before the error's details are
    // compared.
    ASSERT_EQ(!error, c.ok);
    if (error) {
      EXPECT_EQ(error->kind, ErrorKind::kLogServer);
      EXPECT_EQ(error->Text(), c.text);
    }
  }
}

TEST(RestSender, UnreachableServiceIsAnError) {
  int port;
  {
    // The service's destructor closes the listener at the end of this block, which leaves a port
    // number where a connection should be refused.
    testing::FakeLogService gone;  // a port that was just free again
    port = gone.port();
  }
  RestSender sender({"http://127.0.0.1:" + std::to_string(port) + "/log", "registry", "m"},
                    NewLogAgentPoster());
  auto error = sender.Send(Message());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kIo);
  EXPECT_FALSE(error->Text().empty());
}

// The three times are chosen to tell the outcomes apart: the limit is 100 ms, the handler sleeps
// 600 ms, and the call must return within 500 ms. A client that waited for the reply would take at
// least 600 ms and fail the check.
TEST(ClientPoster, GivesUpAfterTheClientsTimeLimit) {
  // A service that never answers within the limit.
  platform::http::Server slow([](platform::http::ResponseWriter& w, platform::http::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    w.Write("{}");
  });
  // Listen returns an error code, so false means that it succeeded.
  ASSERT_FALSE(slow.Listen("127.0.0.1:0"));
  std::thread serving([&] { slow.Serve(); });
  http_clients::KivoHTTPClientConfig config;
  config.RequestTimeout = std::chrono::milliseconds(100);
  auto poster = NewClientPoster(std::make_unique<http_clients::KivoHttpClient>(config));
  auto started = std::chrono::steady_clock::now();
  PostResult result = poster->PostJson("http://127.0.0.1:" + std::to_string(slow.Port()), "{}");
  EXPECT_TRUE(result.error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  slow.Close();
  serving.join();
}

}  // namespace
}  // namespace eventLog
