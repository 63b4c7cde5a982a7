// Request router: exact paths and path prefixes, method matching, sub-routers
// by prefix, named routes, router middleware that runs only for matched
// routes, and a walk over all routes whose handlers may be replaced (the
// middleware chain wraps routes after they are registered).
//
// Routes are registered and walked during start-up only; serving reads them
// without locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace platform::router {

class Router;

class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  // Restricts the route to these methods (upper-cased); none means any.
  Route& Methods(std::vector<std::string> methods);
  Route& Name(std::string name);
  Route& HandlerFunc(http::Handler handler);
  // The router for the routes under this route's path. Its routes' templates
  // begin with this route's template; a request reaches them only through
  // this route. Made on first call.
  Router& Subrouter();

  // The full template: the path (or prefix) as registered, after the
  // prefixes of the sub-routers that hold the route.
  const std::string& GetPathTemplate() const { return template_; }
  const std::vector<std::string>& GetMethods() const { return methods_; }
  const std::string& GetName() const { return name_; }
  bool IsPathPrefix() const { return prefix_; }
  const http::Handler& GetHandler() const { return handler_; }
  void SetHandler(http::Handler handler) { handler_ = std::move(handler); }
  // The sub-router this route holds, or null.
  Router* GetSubrouter() const { return subrouter_.get(); }

 private:
  friend class Router;
  Route(std::string path_template, bool prefix);
  bool MatchesPath(std::string_view path) const;
  bool MatchesMethod(std::string_view method) const;

  std::string template_;
  bool prefix_;
  std::vector<std::string> methods_;
  std::string name_;
  http::Handler handler_;
  std::unique_ptr<Router> subrouter_;
};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // A route for exactly `path` (no trailing-slash tolerance).
  Route& HandleFunc(std::string path, http::Handler handler);
  // A route for every path that begins with `prefix` (a byte prefix).
  Route& PathPrefix(std::string prefix);
  // Router middleware: wraps the handler of every route of this router (and
  // its sub-routers) that matches a request; the first added is outermost.
  // A sub-router's own middleware runs inside its parent's.
  void Use(http::Middleware middleware);
  // Dispatch-time wrapper: wraps the handler of every matched route (at any
  // depth of sub-routers) whose template does not begin with one of
  // `excluded_prefixes` (a byte prefix), inside all router middleware. It
  // applies to routes registered before and after this call alike, so a
  // route can never be served around it. Only the router that dispatches
  // (ServeHTTP) applies its wrapper; a second call replaces the first.
  void WrapRoutes(http::Middleware wrapper, std::vector<std::string> excluded_prefixes);

  // Visits every route in registration order, the routes of a sub-router
  // right after the route that holds it.
  void Walk(const std::function<void(Route&)>& visit);

  // Routes one request: a path not in clean form gets 301 to the clean path
  // (query kept); the first route whose path and method match serves it;
  // 405 with an empty body when only methods failed; plain 404 otherwise.
  void ServeHTTP(http::ResponseWriter& writer, http::Request& request) const;
  void operator()(http::ResponseWriter& writer, http::Request& request) const {
    ServeHTTP(writer, request);
  }
  // A handler that routes through this router, which must outlive it.
  http::Handler AsHandler() const;

 private:
  friend class Route;
  enum class Match { kFound, kMethodMismatch, kNotFound };
  explicit Router(std::string prefix);
  // On kFound sets `handler` (wrapped in `wrap` where it applies, then in
  // router middleware) and `route`.
  Match Find(const http::Request& request, const Router& wrap, http::Handler& handler,
             const Route*& route) const;

  std::string prefix_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<http::Middleware> middleware_;
  http::Middleware wrapper_;
  std::vector<std::string> wrapper_excluded_;
};

// The route serving `request`, or null outside a routed request.
const Route* CurrentRoute(const http::Request& request);

// The canonical form of a request path: rooted, no "." or ".." elements, no
// repeated slashes; a trailing slash is kept (except that the root is "/").
std::string CleanPath(std::string_view path);
// The path as it appears in a URL: bytes outside the unreserved set and the
// sub-delimiters allowed in a path are percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace platform::router
