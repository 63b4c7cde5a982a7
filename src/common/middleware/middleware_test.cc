/*
 * Checks the shared middleware by sending requests to handlers and routers in memory and
 * inspecting what a Recorder captured. The chain and router tests use tagging middleware that
 * writes names into a shared trace, so one comparison shows which wrappers ran, how often and in
 * which order. The last test combines the access log with the header middleware on one router and
 * looks at matched and unmatched requests.
 */
#include "common/middleware/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/http/testing/recorder.h"

namespace middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;
using platform::router::Router;

// Sets no status itself, so the 200 checked by the route tests is the default of a handler that
// only writes.
Handler Answer(std::string text) {
  return [text](ResponseWriter& w, Request&) { w.Write(text); };
}

// Records `name` before calling on, so the trace lists wrappers from the outside in. `trace` is
// held by reference and must outlive every handler made here.
platform::http::Middleware Tag(std::string name, std::vector<std::string>& trace) {
  return [name, &trace](Handler next) -> Handler {
    return [name, &trace, next](ResponseWriter& w, Request& r) {
      trace.push_back(name);
      next(w, r);
    };
  };
}

// Goes through the router's own dispatch, so route matching and router middleware take part,
// unlike a direct call of a handler.
Recorder Serve(const Router& router, const std::string& method, const std::string& target) {
  Recorder recorder;
  TestRequest request(method, target);
  router.ServeHTTP(recorder, request.request);
  return recorder;
}

TEST(HeaderMiddleware, JsonHeaderReplacesAndCorsAdds) {
  Recorder recorder;
  TestRequest request("GET", "/");
  // Both headers start with a value, because only then do replacing and adding give different
  // results: one Content-Type is left, but two origin values in the order they were added.
  recorder.Header().Set("Content-Type", "text/html");
  recorder.Header().Add("Access-Control-Allow-Origin", "https://example.test");
  bool called = false;
  Handler handler = CorsHandler(JsonHeader([&](ResponseWriter&, Request&) { called = true; }));
  handler(recorder, request.request);
  EXPECT_TRUE(called);
  EXPECT_EQ(recorder.Header().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(recorder.Header().Values("Access-Control-Allow-Origin"),
            (std::vector<std::string>{"https://example.test", "*"}));
}

TEST(AccessLog, LineFormat) {
  // The line is in local time, so the zone is fixed to make the expected text the same on every
  // machine. tzset makes the C library take up the new value, which stays in force for the rest of
  // the process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatAccessLogLine(1700000000, "[::1]:5000", "POST", "/registry/vm?id=a"),
            "2023/11/14 22:13:20 [::1]:5000 POST /registry/vm?id=a\n");
  // Time zero also shows that month, day and hour are padded to two digits.
  EXPECT_EQ(FormatAccessLogLine(0, "10.0.0.5:53211", "GET", "/"),
            "1970/01/01 00:00:00 10.0.0.5:53211 GET /\n");
  // A target with control bytes (as decoded or sent raw) cannot begin a line.
  EXPECT_EQ(FormatAccessLogLine(0, "10.0.0.5:53211", "GET\r", "/x\n1970/01/01 00:00:00 forged\x1b"),
            "1970/01/01 00:00:00 10.0.0.5:53211 GET\\r /x\\n1970/01/01 00:00:00 forged\\x1b\n");
}

TEST(AccessLog, WritesOneLinePerRequestThenCallsNext) {
  std::ostringstream out;
  Recorder recorder;
  TestRequest request("GET", "/download/a%20b?x=1");
  // LogTo(out) gives the middleware, which is applied to the answer and then called. The time is
  // the current one, so only its shape is matched, while the target must appear still
  // percent-encoded, as it was sent.
  LogTo(out)(Answer("served"))(recorder, request.request);
  EXPECT_EQ(recorder.body, "served");
  EXPECT_THAT(out.str(), ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:"
                                                 "[0-9]{2} 127\\.0\\.0\\.1:12345 GET "
                                                 "/download/a%20b\\?x=1\n"));
}

TEST(ChainTest, FirstAppendedRunsFirst) {
  std::vector<std::string> trace;
  Chain chain = NewChain();
  // Append returns the chain itself and not a copy, so both calls in the expression fill `chain`.
  EXPECT_EQ(&chain.Append(Tag("A", trace)).Append(Tag("B", trace)), &chain);
  EXPECT_EQ(chain.GetHandlers().size(), 2u);
  Recorder recorder;
  TestRequest request("GET", "/");
  chain.Handler([&](ResponseWriter&, Request&) { trace.push_back("h"); })(recorder,
                                                                          request.request);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "h"}));

  trace.clear();
  // With no functions the handler comes back as it was, so only its own mark is in the trace.
  NewChain().Handler([&](ResponseWriter&, Request&) { trace.push_back("h"); })(recorder,
                                                                               request.request);
  EXPECT_EQ(trace, std::vector<std::string>{"h"});
}

// Covers the one-time wrapping of existing routes: sub-router routes are included, and neither a
// spared route nor one added afterwards gets the chain.
TEST(ChainTest, WrapsEveryRouteOnceExceptIgnoredPrefixes) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Tag("router", trace));
  Router& admin = router.PathPrefix("/admin").Subrouter();
  Router& config = router.PathPrefix("/config").Subrouter();
  config.Use(Tag("config", trace));
  admin.HandleFunc("/v1/perm", Answer("perm"));
  router.HandleFunc("/registry/vm", Answer("vm")).Methods({"GET"}).Name("list_vms");
  router.PathPrefix("/download/").HandlerFunc(Answer("download"));
  config.HandleFunc("/v1/auth", Answer("auth"));
  router.HandleFunc("/configuration", Answer("configuration"));

  // The chain is a temporary that ends with this statement; the wrapped handlers keep working
  // because they own the functions they were built from.
  NewChain().Append(Tag("chain", trace)).RegisterAllRoutesToMiddleware(router, {"/config"});
  router.HandleFunc("/late", Answer("late"));

  struct Case {
    std::string target;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"/admin/v1/perm", {"router", "chain"}},
      {"/registry/vm", {"router", "chain"}},
      {"/download/x", {"router", "chain"}},
      {"/config/v1/auth", {"router", "config"}},
      {"/configuration", {"router"}},  // a byte prefix, not a path element
      {"/late", {"router"}},           // registered after the wrapping
  };
  // All tags share one trace, so it is emptied for each request. Comparing the whole vector also
  // catches a chain that ran twice, and the status shows that spared routes are still served.
  for (const auto& c : cases) {
    trace.clear();
    Recorder recorder = Serve(router, "GET", c.target);
    EXPECT_EQ(recorder.Status(), 200) << c.target;
    EXPECT_EQ(trace, c.trace) << c.target;
  }
}

// Counterpart of the previous test for the installed chain: routes registered after the call are
// covered too, even on a sub-router that was created before it.
TEST(ChainTest, InstalledChainCoversRoutesAddedLaterExceptIgnoredPrefixes) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Tag("router", trace));
  Router& admin = router.PathPrefix("/admin").Subrouter();
  Router& config = router.PathPrefix("/config").Subrouter();
  config.Use(Tag("config", trace));
  router.HandleFunc("/registry/vm", Answer("vm"));
  // Only /registry/vm exists at this point; the admin, config and files routes follow, so their
  // traces depend on the router applying the chain to later routes.
  NewChain().Append(Tag("a", trace)).Append(Tag("b", trace)).InstallOnRouter(router, {"/config"});
  admin.HandleFunc("/v1/perm", Answer("perm"));
  config.HandleFunc("/v1/auth", Answer("auth"));
  router.PathPrefix("/files/").HandlerFunc(Answer("files"));

  struct Case {
    std::string target;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"/registry/vm", {"router", "a", "b"}},
      {"/admin/v1/perm", {"router", "a", "b"}},
      {"/files/x", {"router", "a", "b"}},
      {"/config/v1/auth", {"router", "config"}},
  };
  for (const auto& c : cases) {
    trace.clear();
    Serve(router, "GET", c.target);
    EXPECT_EQ(trace, c.trace) << c.target;
  }

  // An empty chain leaves the routes as they are.
  Router plain;
  plain.HandleFunc("/x", Answer("x"));
  // The empty prefix list spares nothing, so it is the empty chain alone that leaves this route as
  // it was.
  NewChain().InstallOnRouter(plain, {});
  EXPECT_EQ(Serve(plain, "GET", "/x").body, "x");
}

// Router middleware runs only for a matched route, so a 404 or 405 reply gets neither the shared
// headers nor a log line.
TEST(PublicRouterMiddleware, UnmatchedRequestsGetThePlainNotFound) {
  std::ostringstream log;
  Router router;
  router.Use(LogTo(log));
  router.Use(CorsHandler);
  router.Use(JsonHeader);
  router.HandleFunc("/registry/status", Answer("{}")).Methods({"GET"});

  Recorder found = Serve(router, "GET", "/registry/status");
  // SentHeader is checked here because the client's view matters, and the middleware must have set
  // its values before the answer was written.
  EXPECT_EQ(found.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(found.SentHeader().Get("Access-Control-Allow-Origin"), "*");

  Recorder missing = Serve(router, "GET", "/nope");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(missing.SentHeader().Has("Access-Control-Allow-Origin"));

  // The path exists but only for GET, which gives 405 instead of 404.
  Recorder wrong_method = Serve(router, "POST", "/registry/status");
  EXPECT_EQ(wrong_method.Status(), 405);
  EXPECT_FALSE(wrong_method.SentHeader().Has("Content-Type"));

  std::string lines = log.str();
  EXPECT_THAT(lines, ::testing::EndsWith(" GET /registry/status\n"));
  // Three requests were served but only the matched one was logged, hence one line feed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

}  // namespace
}  // namespace middleware
