// Request metrics, counted as router middleware by the name of the matched
// route: requests by route, method and status class, duration by route,
// body bytes received and sent, requests in flight; and, for the push and
// download routes, pushes in progress, finished by outcome, their duration
// and size, downloads in progress and ranged downloads.
//
// The series of every route are made when the routes are added (start-up,
// before serving), so counting a request looks its cells up in a table that
// no longer changes and takes no lock. Requests of a route added later count
// under the route label "other". Requests no route matched (404, 405, 301)
// never reach router middleware and are not counted here.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/http.h"
#include "platform/metrics/metrics.h"
#include "platform/router/router.h"

namespace middleware {

struct RequestMetricsSettings {
  std::string prefix = "kivo";
  // The routes whose requests are pushes and downloads.
  std::string push_route = "push_vm";
  std::string download_route = "download_vm";
  // Request durations, in seconds: 1 ms to 10 min.
  std::vector<double> duration_bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                         1,     2.5,    5,     10,   30,    60,   120, 300,  600};
  // Push durations, in seconds: 1 s to 4 h.
  std::vector<double> push_duration_bounds = {1,   5,    15,   30,   60,   120,  300,
                                              600, 1200, 1800, 3600, 7200, 14400};
  // Push sizes, in bytes: 1 MiB to 1 TiB by factors of 4.
  std::vector<double> push_size_bounds =
      platform::metrics::ExponentialBounds(1 << 20, 4, 1024.0 * 1024 * 1024 * 1024);
};

class RequestMetrics {
 public:
  // Registers the families in `registry`, which must outlive this object.
  explicit RequestMetrics(platform::metrics::Registry& registry,
                          RequestMetricsSettings settings = {});
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // Makes the series of every route of `router` (sub-routers included),
  // labelled by route name, or by path template for unnamed routes.
  // Start-up only: not safe while requests are counted.
  void AddRoutes(platform::router::Router& router);

  // The middleware that counts; this object must outlive its handlers. Put
  // it first on a router so the durations include the other middleware.
  platform::http::Middleware Middleware();

  // The label of a route: its name, else its path template.
  static std::string RouteLabel(const platform::router::Route& route);

 private:
  struct RouteCells;
  struct TransferCells;
  const RouteCells& cellsOf(const platform::http::Request& request) const;
  void serve(const platform::http::Handler& next, platform::http::ResponseWriter& w,
             platform::http::Request& r) const;
  RouteCells& cellsFor(const std::string& label, const std::vector<std::string>& methods);

  RequestMetricsSettings settings_;
  platform::metrics::Registry& registry_;
  std::unique_ptr<TransferCells> transfers_;
  std::unordered_map<std::string, std::unique_ptr<RouteCells>> by_label_;
  std::unordered_map<const platform::router::Route*, const RouteCells*> by_route_;
  const RouteCells* other_ = nullptr;
};

}  // namespace middleware
