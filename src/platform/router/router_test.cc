/*
 * Runs routers in memory, with a TestRequest going in and a Recorder taking the answer, and checks
 * path cleaning, redirects, route choice, middleware order and the dispatch-time wrapper. Serve
 * makes one such round trip and also keeps the template and route that the request was given.
 * Handlers either write a fixed text or append to a trace, so the body or the trace tells which of
 * them ran and in what order. The RouterTest cases share one set of routes, while the later tests
 * build their own routers.
 */
#include "platform/router/router.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace platform::router {
namespace {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::testing::Recorder;
using http::testing::TestRequest;

// The text is captured by value, because the handler is called long after the argument is gone.
Handler Answer(std::string text) {
  return [text](ResponseWriter& w, Request&) { w.Write(text); };
}

struct Served {
  Recorder recorder;
  std::string route_template;
  const Route* route = nullptr;
};

// The template is copied out because the request ends with this call. `route` still points into
// the router, which must therefore outlive the result.
Served Serve(const Router& router, const std::string& method, const std::string& target) {
  Served served;
  TestRequest request(method, target);
  router.ServeHTTP(served.recorder, request.request);
  served.route_template = request.request.route_template;
  served.route = CurrentRoute(request.request);
  return served;
}

TEST(CleanPath, Table) {
  struct Case {
    std::string input, expected;
  };
  // "/a/." loses its slash because the input ends in a dot, while "/a/./" keeps it.
  // "/a/b/../../.." goes up three times from a depth of two and stops at the root. "..b" and "..."
  // are ordinary names, since a dot element must fill the whole space between two slashes.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../x", "/x"},
      {"/a/../../b/", "/b/"},
      {"/.a/..b/...", "/.a/..b/..."},
      {"/a/b/../../..", "/"},
      {"///a///", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.input), c.expected) << c.input;
}

class RouterTest : public ::testing::Test {
 protected:
  // The order of registration matters here: several routes overlap on purpose, and the first one
  // that fits has to win.
  void SetUp() override {
    router.HandleFunc("/registry/vm", Answer("list")).Methods({"GET"}).Name("list_vms");
    // Same path as the route before: a POST fails the method there and goes on to this one. The
    // lower-case "post" also exercises the upper-casing in Methods.
    router.HandleFunc("/registry/vm", Answer("push")).Methods({"post"}).Name("push_vm");
    router.PathPrefix("/download/").HandlerFunc(Answer("download")).Methods({"GET", "HEAD"});
    router.HandleFunc("/", Answer("index")).Methods({"GET"});
    router.HandleFunc("/any", Answer("any"));
    // Cannot be reached, since the route before it has the same path and takes any method.
    router.HandleFunc("/any", Answer("shadowed"));
    router.PathPrefix("/p/").HandlerFunc(Answer("prefix"));
    // The prefix route above also matches "/p/x" and comes first, so being the exact match gives
    // this one no precedence.
    router.HandleFunc("/p/x", Answer("exact"));
    Router& admin = router.PathPrefix("/admin").Subrouter();
    admin.HandleFunc("/v1/perm", Answer("perm")).Methods({"GET"}).Name("view_permissions");
    // Matches "/empty" but holds no routes, so the search comes back with nothing and ends in a
    // 404.
    router.PathPrefix("/empty").Subrouter();
    // Lies behind the "/admin" prefix, so it is served only if a sub-router without a match lets
    // the search go on.
    router.HandleFunc("/admin/late", Answer("late"));
  }
  Router router;
};

TEST_F(RouterTest, MatchesRoutesInRegistrationOrder) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The line end is added by PlainError; the router passes the text without it.
  const std::string not_found = "404 page not found\n";
  // PUT on "/registry/vm" fails on the method in both routes and gives 405. "/registry/vm/" is
  // already clean, so it is not redirected, and no exact route has that slash, hence 404.
  // "/download" is shorter than the prefix "/download/" and does not match it either.
  const Case cases[] = {
      {"GET", "/registry/vm", 200, "list"},
      {"GET", "/registry/vm?id=1", 200, "list"},
      {"POST", "/registry/vm", 200, "push"},
      {"PUT", "/registry/vm", 405, ""},
      {"GET", "/registry/vm/", 404, not_found},
      {"GET", "/registry", 404, not_found},
      {"GET", "/download/a/b.img", 200, "download"},
      {"HEAD", "/download/", 200, "download"},
      {"POST", "/download/x", 405, ""},
      {"GET", "/download", 404, not_found},
      {"GET", "/", 200, "index"},
      {"HEAD", "/", 405, ""},
      {"DELETE", "/any", 200, "any"},
      {"GET", "/p/x", 200, "prefix"},
      {"GET", "/admin/v1/perm", 200, "perm"},
      {"POST", "/admin/v1/perm", 405, ""},
      {"GET", "/admin/v1/perm/", 404, not_found},
      {"GET", "/admin", 404, not_found},
      {"GET", "/admin/late", 200, "late"},  // the sub-router had no match: go on
      {"GET", "/empty", 404, not_found},
      {"GET", "/nothing", 404, not_found},
      {"GET", "/registry/%76m", 200, "list"},  // matching is on the decoded path
  };
  for (const auto& c : cases) {
    Served served = Serve(router, c.method, c.target);
    EXPECT_EQ(served.recorder.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(served.recorder.body, c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(served.recorder.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(served.recorder.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    }
    // With no body to write, the header has to be sent by the router's own WriteHeader call.
    if (c.status == 405) EXPECT_TRUE(served.recorder.HeaderWritten());
  }
}

TEST_F(RouterTest, RedirectsToTheCleanPathKeepingTheQuery) {
  struct Case {
    std::string target, location;
  };
  // "/a//b" is redirected although no route serves "/a/b", because the path is cleaned before any
  // route is looked up. Escapes in the path are decoded and encoded anew, so "%0d" comes back as
  // "%0D", whereas the query's "%20" passes through untouched.
  const Case cases[] = {
      {"/download/../registry/vm?id=1&x=%20", "/registry/vm?id=1&x=%20"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/..", "/"},
      {"//", "/"},
      {"/a/./b?", "/a/b?"},
      {"/download/%2e%2e/x", "/x"},  // dot segments count after decoding
      {"/x%20y/./z", "/x%20y/z"},
      {"/a%0d%0aSet-Cookie:%20x/./b", "/a%0D%0ASet-Cookie:%20x/b"},
      {"/a/./b?x=\r\n y", "/a/b?x=%0D%0A%20y"},  // a lenient front end's raw bytes
      {"/q%3f/./r", "/q%3F/r"},                  // a decoded "?" stays part of the path
  };
  for (const auto& c : cases) {
    Served served = Serve(router, "GET", c.target);
    EXPECT_EQ(served.recorder.Status(), 301) << c.target;
    EXPECT_EQ(served.recorder.SentHeader().Get("Location"), c.location) << c.target;
    EXPECT_EQ(served.recorder.body, "") << c.target;
  }
}

TEST_F(RouterTest, TellsHandlersWhichRouteServes) {
  Served download = Serve(router, "HEAD", "/download/a/b");
  // The template is the registered prefix, not the path that was asked for.
  EXPECT_EQ(download.route_template, "/download/");
  ASSERT_NE(download.route, nullptr);
  EXPECT_TRUE(download.route->IsPathPrefix());

  Served push = Serve(router, "POST", "/registry/vm");
  ASSERT_NE(push.route, nullptr);
  EXPECT_EQ(push.route->GetName(), "push_vm");
  EXPECT_EQ(push.route->GetMethods(), std::vector<std::string>{"POST"});

  Served perm = Serve(router, "GET", "/admin/v1/perm");
  EXPECT_EQ(perm.route_template, "/admin/v1/perm");
  ASSERT_NE(perm.route, nullptr);
  EXPECT_EQ(perm.route->GetName(), "view_permissions");

  // Without a match the context is never filled, so CurrentRoute finds no entry.
  EXPECT_EQ(Serve(router, "GET", "/nothing").route, nullptr);
}

// Records the name before calling `next`, so a trace lists the layers from the outside in. It
// keeps a reference to `trace`, which must outlive the router.
http::Middleware Tag(std::string name, std::vector<std::string>& trace) {
  return [name, &trace](Handler next) -> Handler {
    return [name, &trace, next](ResponseWriter& w, Request& r) {
      trace.push_back(name);
      next(w, r);
    };
  };
}

TEST(RouterMiddleware, OrderAndOnlyMatchedRoutes) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Tag("outer", trace));
  router.Use(Tag("inner", trace));
  router.HandleFunc("/top", [&](ResponseWriter&, Request&) { trace.push_back("top"); })
      .Methods({"GET"});
  Router& sub = router.PathPrefix("/sub").Subrouter();
  sub.Use(Tag("sub", trace));
  sub.HandleFunc("/x", [&](ResponseWriter&, Request&) { trace.push_back("x"); });

  struct Case {
    std::string method, target;
    std::vector<std::string> trace;
  };
  // Middleware is added only once a route is found, so the 405, 404 and redirect cases leave the
  // trace empty. For "/sub/y" the outer router matches the prefix, but the sub-router finds
  // nothing, and neither router's middleware runs.
  const Case cases[] = {
      {"GET", "/top", {"outer", "inner", "top"}},
      {"GET", "/sub/x", {"outer", "inner", "sub", "x"}},
      {"POST", "/top", {}},        // 405
      {"GET", "/missing", {}},     // 404
      {"GET", "/sub/y", {}},       // 404 through the sub-router
      {"GET", "/sub/../top", {}},  // 301
  };
  for (const auto& c : cases) {
    // All cases write to the same trace, so it has to start empty each time.
    trace.clear();
    Serve(router, c.method, c.target);
    EXPECT_EQ(trace, c.trace) << c.method << " " << c.target;
  }
}

TEST(RouterMiddleware, MiddlewareAddedAfterRoutesStillApplies) {
  Router router;
  router.HandleFunc("/a", Answer("a"));
  // Use only stores the middleware and Find applies it per request, so the order of Use and
  // HandleFunc does not matter. This one ignores the next handler: a 200 would mean it was
  // skipped.
  router.Use(
      [](Handler) -> Handler { return [](ResponseWriter& w, Request&) { w.WriteHeader(418); }; });
  EXPECT_EQ(Serve(router, "GET", "/a").recorder.Status(), 418);
}

TEST(RouterWalk, VisitsSubRoutersInPlaceAndHandlersCanBeReplaced) {
  Router router;
  router.HandleFunc("/a", Answer("a")).Methods({"GET"}).Name("a");
  Router& admin = router.PathPrefix("/admin").Subrouter();
  admin.HandleFunc("/x", Answer("x"));
  admin.PathPrefix("/deep").Subrouter().HandleFunc("/y", Answer("y")).Methods({"DELETE", "GET"});
  router.PathPrefix("/files/").HandlerFunc(Answer("files")).Name("files");

  std::vector<std::string> visited;
  router.Walk([&](Route& route) {
    // An entry is the template, "*" for a prefix, a space, the name and then the methods. A route
    // without a name therefore shows two spaces before its methods, as in "/admin/deep/y  DELETE
    // GET".
    std::string entry =
        route.GetPathTemplate() + (route.IsPathPrefix() ? "*" : "") + " " + route.GetName();
    for (const auto& method : route.GetMethods()) entry += " " + method;
    visited.push_back(entry);
    // A route that only holds a sub-router has an empty handler, and there is nothing to wrap.
    if (route.GetHandler()) {
      // The old handler is copied into the new one before SetHandler overwrites it.
      route.SetHandler([inner = route.GetHandler()](ResponseWriter& w, Request& r) {
        w.Write("wrapped:");
        inner(w, r);
      });
    }
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"/a a GET", "/admin* ", "/admin/x ", "/admin/deep* ",
                                               "/admin/deep/y  DELETE GET", "/files/* files"}));
  EXPECT_EQ(Serve(router, "GET", "/a").recorder.body, "wrapped:a");
  EXPECT_EQ(Serve(router, "GET", "/admin/deep/y").recorder.body, "wrapped:y");
  EXPECT_EQ(Serve(router, "GET", "/files/f").recorder.body, "wrapped:files");
}

TEST(RouterWrapRoutes, WrapsEveryMatchedRouteWheneverRegisteredExceptExcludedPrefixes) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Tag("outer", trace));
  router.HandleFunc("/early", [&](ResponseWriter&, Request&) { trace.push_back("early"); });
  Router& config = router.PathPrefix("/config").Subrouter();
  config.Use(Tag("config", trace));
  config.HandleFunc("/x", [&](ResponseWriter&, Request&) { trace.push_back("cx"); });
  Router& admin = router.PathPrefix("/admin").Subrouter();
  admin.Use(Tag("admin", trace));
  router.WrapRoutes(Tag("chain", trace), {"/config"});
  // Registered after the wrapper was installed.
  admin.HandleFunc("/late", [&](ResponseWriter&, Request&) { trace.push_back("late"); });
  // Not part of the "/config" sub-router, yet its template begins with the same bytes, so the
  // exclusion covers it too.
  router.PathPrefix("/configuration").HandlerFunc([&](ResponseWriter&, Request&) {
    trace.push_back("configuration");
  });
  router.PathPrefix("/files/").HandlerFunc(
      [&](ResponseWriter&, Request&) { trace.push_back("files"); });

  struct Case {
    std::string target;
    std::vector<std::string> trace;
  };
  // "chain" stands right before the handler, inside the middleware of both routers. The
  // "/config/x" trace lacks it but still has "outer" and "config": an exclusion affects the
  // wrapper alone.
  const Case cases[] = {
      {"/early", {"outer", "chain", "early"}},
      {"/admin/late", {"outer", "admin", "chain", "late"}},
      {"/files/a/b", {"outer", "chain", "files"}},
      {"/config/x", {"outer", "config", "cx"}},
      {"/configuration/y", {"outer", "configuration"}},  // byte prefix
      {"/missing", {}},
  };
  for (const auto& c : cases) {
    trace.clear();
    Serve(router, "GET", c.target);
    EXPECT_EQ(trace, c.trace) << c.target;
  }
  // A wrapper that answers itself keeps the route's handler from running.
  router.WrapRoutes(
      [](Handler) -> Handler { return [](ResponseWriter& w, Request&) { w.WriteHeader(401); }; },
      {});
  // The second call replaced the exclusions along with the wrapper, so "/config/x", left out
  // before, is now wrapped as well.
  EXPECT_EQ(Serve(router, "GET", "/config/x").recorder.Status(), 401);
  EXPECT_EQ(Serve(router, "GET", "/admin/late").recorder.Status(), 401);
}

TEST(RouterHandler, RouterServesAsAHandler) {
  Router router;
  router.HandleFunc("/a", Answer("a"));
  // The handler refers to the router, which is declared first and so is destroyed after it.
  Handler handler = router.AsHandler();
  Recorder recorder;
  TestRequest request("GET", "/a");
  handler(recorder, request.request);
  EXPECT_EQ(recorder.body, "a");
}

}  // namespace
}  // namespace platform::router
