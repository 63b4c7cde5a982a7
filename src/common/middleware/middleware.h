// Middleware shared by the routers (content type, CORS, access log) and the
// chain that start-up puts in front of routes (authentication and
// authorization).
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/router/router.h"

namespace middleware {

// Sets Content-Type "application/json" (replacing earlier values).
platform::http::Handler JsonHeader(platform::http::Handler next);
// Adds Access-Control-Allow-Origin "*".
platform::http::Handler CorsHandler(platform::http::Handler next);
// Writes the access-log line of the request to standard error.
platform::http::Handler Log(platform::http::Handler next);
// Log, writing to `out` instead (which must outlive the handlers).
platform::http::Middleware LogTo(std::ostream& out);
// One access-log line: "YYYY/MM/DD HH:MM:SS <peer> <method> <target>\n" in
// local time.
std::string FormatAccessLogLine(std::time_t when, std::string_view remote_addr,
                                std::string_view method, std::string_view target);

class Chain {
 public:
  // Adds `fn` after the functions already there; returns the same chain.
  Chain& Append(platform::http::Middleware fn);
  const std::vector<platform::http::Middleware>& GetHandlers() const { return funcs_; }
  // funcs[0](funcs[1](... funcs[n-1](handler))): the first appended runs
  // first. An empty chain returns `handler` unchanged.
  platform::http::Handler Handler(platform::http::Handler handler) const;
  // Wraps the handler of every route of `router` (sub-routers included)
  // once, except routes whose template begins with one of `ignore_prefixes`
  // (a byte prefix: "/config" also spares "/configuration"). Routes added
  // afterwards are not wrapped.
  void RegisterAllRoutesToMiddleware(platform::router::Router& router,
                                     const std::vector<std::string>& ignore_prefixes) const;
  // Puts a copy of the chain in front of every route `router` dispatches,
  // registered before or after this call, except routes whose template
  // begins with one of `ignore_prefixes` (byte prefix). The chain runs inside
  // the router middleware. An empty chain installs nothing. Start-up uses
  // this for the public router, so that no route, whichever module adds it
  // and whenever, is served without authentication.
  void InstallOnRouter(platform::router::Router& router,
                       std::vector<std::string> ignore_prefixes) const;

 private:
  std::vector<platform::http::Middleware> funcs_;
};

Chain NewChain();

}  // namespace middleware
