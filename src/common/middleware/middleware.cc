/*
 * Builds handlers that do one small job, such as setting a header or writing a log line, and then
 * pass the request on to the handler they captured. A chain holds such wrappers in order and
 * applies them to one handler, to the routes a router has now, or, through the router itself, to
 * later routes too.
 */
#include "common/middleware/middleware.h"

#include <iostream>
#include <mutex>

#include "platform/logging/log_escape.h"

namespace middleware {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

Handler JsonHeader(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Set before the next handler runs, so that handler can still replace the value.
    w.Header().Set("Content-Type", "application/json");
    next(w, r);
  };
}

Handler CorsHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    w.Header().Add("Access-Control-Allow-Origin", "*");
    next(w, r);
  };
}

std::string FormatAccessLogLine(std::time_t when, std::string_view remote_addr,
                                std::string_view method, std::string_view target) {
  std::tm local{};
  localtime_r(&when, &local);
  char date[32];
  // The text takes 20 characters of the 32 for a four-digit year; strftime returns 0 when it does
  // not fit, and the line then starts with the peer.
  std::size_t length = std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(date, length);
  // Whatever the client sent, one line (see log_escape.h).
  platform::logging::AppendEscaped(line, remote_addr);
  line += ' ';
  platform::logging::AppendEscaped(line, method);
  line += ' ';
  platform::logging::AppendEscaped(line, target);
  line += '\n';
  return line;
}

platform::http::Middleware LogTo(std::ostream& out) {
  return [&out](Handler next) -> Handler {
    return [&out, next = std::move(next)](ResponseWriter& w, Request& r) {
      // One write per line under a lock, so lines of concurrent requests
      // never interleave.
      static std::mutex mutex;
      // Built before the handler runs, so the time is that of arrival and the request is logged
      // even if the handler throws.
      std::string line = FormatAccessLogLine(std::time(nullptr), r.remote_addr, r.method, r.target);
      {
        // The one static mutex serves every LogTo handler, whatever its stream. It is released
        // before `next`, so a slow handler does not hold up other requests' lines.
        std::lock_guard lock(mutex);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
      }
      next(w, r);
    };
  };
}

Handler Log(Handler next) { return LogTo(std::cerr)(std::move(next)); }

Chain& Chain::Append(platform::http::Middleware fn) {
  funcs_.push_back(std::move(fn));
  return *this;
}

Handler Chain::Handler(platform::http::Handler handler) const {
  // Wrapping starts with the last function: for A, B and handler h it makes B(h), then A(B(h)).
  for (auto it = funcs_.rbegin(); it != funcs_.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

void Chain::RegisterAllRoutesToMiddleware(platform::router::Router& router,
                                          const std::vector<std::string>& ignore_prefixes) const {
  // Replaces the handlers in place, so a second call would wrap the same routes again.
  router.Walk([&](platform::router::Route& route) {
    const std::string& path_template = route.GetPathTemplate();
    for (const auto& prefix : ignore_prefixes) {
      // An empty prefix spares every route that has a template; a route without one is wrapped
      // whatever the prefixes.
      if (!path_template.empty() && path_template.starts_with(prefix)) return;
    }
    // A route that only holds a sub-router has no handler of its own.
    if (route.GetHandler()) route.SetHandler(Handler(route.GetHandler()));
  });
}

void Chain::InstallOnRouter(platform::router::Router& router,
                            std::vector<std::string> ignore_prefixes) const {
  if (funcs_.empty()) return;
  // The lambda owns its copy of the chain: this object may go away, and functions appended to it
  // later have no effect on the router.
  router.WrapRoutes(
      [chain = *this](platform::http::Handler h) { return chain.Handler(std::move(h)); },
      std::move(ignore_prefixes));
}

Chain NewChain() { return Chain(); }

}  // namespace middleware
