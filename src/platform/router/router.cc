/*
 * Turns each request into at most one handler call. ServeHTTP compares the path with its clean
 * form and answers a difference with a redirect. Otherwise Find tries the routes in order,
 * descends into sub-routers and returns the chosen handler already wrapped, which ServeHTTP calls.
 * Templates are stored in full, so a sub-router matches the whole request path and nothing is
 * stripped on the way down. A raw pointer to the route travels in the request context, so the
 * router must outlive the requests it serves.
 */
#include "platform/router/router.h"

#include <algorithm>
#include <cctype>

namespace platform::router {
namespace {

// Request context key of the route that serves the request.
constexpr char kRouteKey[] = "platform.router.route";

// Unreserved bytes, and the delimiters a path may carry unescaped.
bool IsPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" and "?" are not in the set, so a decoded "?" goes out as "%3F" and cannot begin a query.
  return c != 0 &&
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes every byte for which `keep` is false.
template <class Keep>
std::string Escape(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed, and a byte such as 0xE9 would then give a negative index into
    // kHex; unsigned, it gives 0xE and 9, so "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The raw query is kept as sent, except bytes that have no place in a URL
// (controls, blanks, non-ASCII), which a lenient front end might pass on.
std::string EscapeQuery(std::string_view query) {
  // "%" is kept, so escapes already in the query are not encoded twice: "%20" stays, while a raw
  // line feed becomes "%0A".
  return Escape(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Resolve against the root: "." and repeated slashes vanish, ".." removes
  // the element before it and never climbs above the root.
  std::string out = "/";
  std::size_t r = 0;
  const std::size_t n = path.size();
  // Between passes `out` is rooted and has no trailing slash except as the root. "/a/b/../c" makes
  // it "/a", "/a/b", "/a" and then "/a/c".
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test above may read path[r + 1], because a lone "." at the end was taken by the branch
      // before it.
      r += 2;
      if (out.size() > 1) {
        // A slash at index 0 is the root and must stay: "/a" becomes "/", while "/a/b" becomes
        // "/a".
        std::size_t slash = out.rfind('/');
        out.resize(slash == 0 ? 1 : slash);
      }
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string EscapePath(std::string_view path) { return Escape(path, IsPathByte); }

Route::Route(std::string path_template, bool prefix)
    : template_(std::move(path_template)), prefix_(prefix) {}

Route::~Route() = default;

// Replaces an earlier list rather than adding to it.
Route& Route::Methods(std::vector<std::string> methods) {
  for (auto& method : methods) {
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Name(std::string name) {
  name_ = std::move(name);
  return *this;
}

Route& Route::HandlerFunc(http::Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Router& Route::Subrouter() {
  // The child's prefix is this route's full template, so "/v1/perm" added under "/admin" is stored
  // as "/admin/v1/perm".
  if (!subrouter_) subrouter_.reset(new Router(template_));
  return *subrouter_;
}

bool Route::MatchesPath(std::string_view path) const {
  return prefix_ ? path.starts_with(template_) : path == template_;
}

// Compares byte for byte: only the route's own list was upper-cased, not the request's method.
bool Route::MatchesMethod(std::string_view method) const {
  return methods_.empty() || std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

Router::Router() = default;
Router::Router(std::string prefix) : prefix_(std::move(prefix)) {}
Router::~Router() = default;

Route& Router::HandleFunc(std::string path, http::Handler handler) {
  // Routes are held by pointer, so the reference returned here stays valid while routes_ grows.
  routes_.emplace_back(new Route(prefix_ + path, false));
  routes_.back()->handler_ = std::move(handler);
  return *routes_.back();
}

Route& Router::PathPrefix(std::string prefix) {
  routes_.emplace_back(new Route(prefix_ + prefix, true));
  return *routes_.back();
}

void Router::Use(http::Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::WrapRoutes(http::Middleware wrapper, std::vector<std::string> excluded_prefixes) {
  wrapper_ = std::move(wrapper);
  wrapper_excluded_ = std::move(excluded_prefixes);
}

void Router::Walk(const std::function<void(Route&)>& visit) {
  for (auto& route : routes_) {
    visit(*route);
    if (route->subrouter_) route->subrouter_->Walk(visit);
  }
}

Router::Match Router::Find(const http::Request& request, const Router& wrap, http::Handler& handler,
                           const Route*& route) const {
  bool method_mismatch = false;
  for (const auto& candidate : routes_) {
    if (!candidate->MatchesPath(request.path)) continue;
    if (!candidate->MatchesMethod(request.method)) {
      // Only remembered, since a later route with the same path may still accept the method.
      method_mismatch = true;
      continue;
    }
    if (candidate->subrouter_) {
      Match inner = candidate->subrouter_->Find(request, wrap, handler, route);
      if (inner == Match::kMethodMismatch) method_mismatch = true;
      if (inner != Match::kFound) continue;
    } else if (candidate->handler_) {
      handler = candidate->handler_;
      route = candidate.get();
      // Applied before any middleware is added, which puts the wrapper innermost. `wrap` is handed
      // down unchanged, so it is the dispatching router at every depth.
      if (wrap.wrapper_) {
        const std::string& path_template = candidate->template_;
        bool excluded = false;
        for (const auto& prefix : wrap.wrapper_excluded_) {
          if (!path_template.empty() && path_template.starts_with(prefix)) excluded = true;
        }
        if (!excluded) handler = wrap.wrapper_(std::move(handler));
      }
    } else {
      continue;  // a prefix without handler or routes serves nothing
    }
    // Going from last to first leaves the first added outermost: A then B gives A(B(handler)). A
    // sub-router's Find has already added its own, so the parent's enclose them.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) handler = (*it)(handler);
    return Match::kFound;
  }
  return method_mismatch ? Match::kMethodMismatch : Match::kNotFound;
}

void Router::ServeHTTP(http::ResponseWriter& writer, http::Request& request) const {
  std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    // The path is escaped so that a decoded path cannot put raw bytes (line
    // breaks among them) into the header.
    std::string location = EscapePath(clean);
    // The target is tested rather than raw_query, so that "/a/./b?" keeps its "?" although the
    // query is empty.
    if (request.target.find('?') != std::string::npos)
      location += "?" + EscapeQuery(request.raw_query);
    writer.Header().Set("Location", location);
    writer.WriteHeader(301);
    return;
  }
  http::Handler handler;
  const Route* route = nullptr;
  switch (Find(request, *this, handler, route)) {
    case Match::kFound:
      // Set before the call, so middleware and wrappers can read both as well as the handler.
      request.route_template = route->GetPathTemplate();
      request.context[kRouteKey] = route;
      handler(writer, request);
      return;
    case Match::kMethodMismatch:
      writer.WriteHeader(405);
      return;
    case Match::kNotFound:
      http::PlainError(writer, "404 page not found", 404);
      return;
  }
}

http::Handler Router::AsHandler() const {
  return
      [this](http::ResponseWriter& writer, http::Request& request) { ServeHTTP(writer, request); };
}

const Route* CurrentRoute(const http::Request& request) {
  auto it = request.context.find(kRouteKey);
  if (it == request.context.end()) return nullptr;
  // The type must be exactly the one ServeHTTP stores; for another type this form gives null
  // instead of throwing.
  const auto* route = std::any_cast<const Route*>(&it->second);
  return route ? *route : nullptr;
}

}  // namespace platform::router
