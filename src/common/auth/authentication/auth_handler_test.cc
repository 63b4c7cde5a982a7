/*
 * Drives the middleware with a stub method whose answer is chosen by the X-Test header, so no real
 * credentials are needed. The tests build local managers instead of using the process-wide one,
 * which keeps registrations from leaking between them. They check the reply, whether the inner
 * handler ran and which user it saw, and finally the refusal counters.
 */
#include "common/auth/authentication/auth_handler.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "platform/metrics/metrics.h"

namespace authentication {
namespace {

using authenticator::Outcome;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;

// Accepts requests carrying "X-Test: yes", refuses "X-Test: no".
class HeaderMethod : public authenticator::Authenticator {
 public:
  // The value "old" gives a refusal with the expired flag set, and a value not listed here counts
  // as no credential. Refused leaves the flag false, so it is set by hand afterwards.
  Outcome Authenticate(const Request& r) const override {
    std::string value = r.headers.Get("X-Test");
    if (value == "yes") return Outcome::Accepted(auth::User{"ann", {"ops"}, false});
    if (value == "no") return Outcome::Refused("secret reason");
    if (value == "old") {
      Outcome outcome = Outcome::Refused("token has expired");
      outcome.error->expired = true;
      return outcome;
    }
    return Outcome::NoCredential();
  }
  std::string GetName() const override { return "Header"; }
};

// The inner handler records the user and counts its calls, so a refused request can be shown never
// to have reached it.
TEST(AuthHandler, AcceptsAttachesUserOrAnswers401) {
  authenticator::Manager manager;
  manager.Register(std::make_shared<HeaderMethod>());
  std::optional<auth::User> seen;
  int reached = 0;
  platform::http::Handler handler = AuthHandlerWith(manager)([&](ResponseWriter& w, Request& r) {
    ++reached;
    seen = auth::UserFromContext(r);
    w.Write("ok");
  });

  struct Case {
    std::string method, header;
    int status;
    std::string body;
  };
  // The two OPTIONS rows differ only in case: the upper-case one passes without a credential, the
  // lower-case one gets 401.
  const Case cases[] = {
      {"GET", "yes", 200, "ok"},
      {"GET", "", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n"},
      {"POST", "no", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n"},
      {"OPTIONS", "", 200, "ok"},
      {"options", "", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n"},
  };
  for (const auto& c : cases) {
    // The handler's lambda captured these by reference, so they are reset to keep one case from
    // satisfying the next.
    reached = 0;
    seen.reset();
    TestRequest request(c.method, "/x");
    // Leaves the header out altogether for cases that present no credential.
    if (!c.header.empty()) request.request.headers.Set("X-Test", c.header);
    Recorder recorder;
    handler(recorder, request.request);
    EXPECT_EQ(recorder.Status(), c.status) << c.method << " " << c.header;
    EXPECT_EQ(recorder.body, c.body) << c.method << " " << c.header;
    EXPECT_EQ(reached, c.status == 200 ? 1 : 0);
    if (c.header == "yes") {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->Name, "ann");
    }
  }
}

// With no method registered the manager reports a configuration error, which must close the route
// rather than open it; OPTIONS never gets as far as the manager.
TEST(AuthHandler, NoMethodsRefusesEverythingButOptions) {
  authenticator::Manager empty;
  platform::http::Handler handler =
      AuthHandlerWith(empty)([](ResponseWriter& w, Request&) { w.Write("ok"); });
  TestRequest get("GET", "/x");
  Recorder refused;
  handler(refused, get.request);
  EXPECT_EQ(refused.Status(), 401);
  TestRequest options("OPTIONS", "/x");
  Recorder passed;
  handler(passed, options.request);
  EXPECT_EQ(passed.body, "ok");
}

// Reads one reason's counter from the process-wide registry. A reason with no sample yet reads as
// 0, so it can be compared before its first refusal.
double Refusals(const std::string& reason) {
  for (const auto& family : platform::metrics::DefaultRegistry().Collect()) {
    if (family.desc.name != "kivo_auth_refusals_total") continue;
    for (const auto& sample : family.samples) {
      if (sample.labels == std::vector<std::string>{reason}) return sample.value;
    }
  }
  return 0;
}

TEST(AuthHandler, CountsRefusalsByReason) {
  authenticator::Manager manager;
  manager.Register(std::make_shared<HeaderMethod>());
  authenticator::Manager empty;
  struct Case {
    const authenticator::Manager* manager;
    std::string header;
    std::string reason;  // empty: not refused
  };
  const Case cases[] = {
      {&manager, "", "no_credentials"},
      {&manager, "no", "bad_credentials"},
      {&manager, "old", "expired"},
      {&empty, "yes", "no_method"},
      {&manager, "yes", ""},
  };
  for (const auto& c : cases) {
    // Earlier tests may already have raised these counters, so each case compares against a
    // snapshot, not against absolute values.
    std::map<std::string, double> before;
    for (const char* reason : {"no_credentials", "bad_credentials", "expired", "no_method"}) {
      before[reason] = Refusals(reason);
    }
    TestRequest request("GET", "/x");
    if (!c.header.empty()) request.request.headers.Set("X-Test", c.header);
    Recorder recorder;
    AuthHandlerWith (*c.manager)([](ResponseWriter&, Request&) {})(recorder, request.request);
    for (const auto& [reason, count] : before) {
      // Checks all four reasons: the expected one rises by exactly 1 and the others stay put. For
      // the accepted request no reason matches, so none may move.
      EXPECT_EQ(Refusals(reason), count + (reason == c.reason ? 1 : 0))
          << c.header << " " << reason;
    }
  }
}

}  // namespace
}  // namespace authentication
