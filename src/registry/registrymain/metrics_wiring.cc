/*
 * Connects the process's counters to the metrics registry and serves them as text at /metrics.
 * ListenerStats hands each server the counter object for its listener name and keeps a share of it
 * in one process-wide map. WireMetrics registers callbacks that read that map, the resource budget
 * and the log service when the registry is collected, so figures are fetched at scrape time and
 * not pushed. The map is guarded by a mutex, while the counters in it are atomics read without
 * further locking.
 */
#include "registry/registrymain/metrics_wiring.h"

#include <map>
#include <mutex>

#include "common/middleware/request_metrics.h"
#include "platform/budget/resource_budget.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/process.h"
#include "registry/registrymain/logs_wiring.h"
#include "registry/registrymain/store_metrics.h"

namespace registrymain {
namespace {

using platform::http::ConnectionStats;
using platform::metrics::MustCallback;
using platform::metrics::Sample;
using platform::metrics::Type;

// The mutex guards the map, not the counters its entries point to. std::less<> allows a lookup by
// string_view without building a std::string first.
struct Listeners {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ConnectionStats>, std::less<>> stats;
};

// Initialisation of the static is thread-safe, which matters because the public and internal
// listeners start on different threads and both come here through ListenerStats.
Listeners& TheListeners() {
  static Listeners* listeners = new Listeners();  // read by scrapes until the process ends
  return *listeners;
}

// One sample per listener of `read(stats)`.
platform::metrics::Callback PerListener(double (*read)(const ConnectionStats&)) {
  // The callback holds a plain function pointer, so only lambdas without captures can be passed as
  // read. The map is walked anew at each collection, so a listener added later appears without
  // another registration.
  return [read](std::vector<Sample>& out) {
    Listeners& listeners = TheListeners();
    std::lock_guard lock(listeners.mutex);
    for (const auto& [name, stats] : listeners.stats) out.push_back({{name}, read(*stats)});
  };
}

// Relaxed order is enough because each figure stands alone, but two counters read in a row may
// belong to slightly different moments. The conversion to double is exact for integers up to 2^53.
template <class T>
double Load(const std::atomic<T>& value) {
  return static_cast<double>(value.load(std::memory_order_relaxed));
}

// In each registration the label values pushed by the callback must follow the order of the label
// names declared above it; {name, "http1"} fills {"listener", "protocol"}.
void AddConnectionMetrics(platform::metrics::Registry& registry) {
  MustCallback(registry,
               {"kivo_connections_open",
                "Open connections by listener and protocol (http1, tls_handshake, tls_http1, "
                "http2).",
                {"listener", "protocol"}},
               Type::kGauge, [](std::vector<Sample>& out) {
                 // PerListener yields one sample per listener, but four are needed here, so the
                 // callback takes the lock itself. With "public" and "internal" present, one
                 // collection gives eight samples.
                 Listeners& listeners = TheListeners();
                 std::lock_guard lock(listeners.mutex);
                 for (const auto& [name, s] : listeners.stats) {
                   out.push_back({{name, "http1"}, Load(s->open_http1)});
                   out.push_back({{name, "tls_handshake"}, Load(s->open_tls_handshaking)});
                   out.push_back({{name, "tls_http1"}, Load(s->open_tls_http1)});
                   out.push_back({{name, "http2"}, Load(s->open_http2)});
                 }
               });
  MustCallback(registry,
               {"kivo_descriptor_budget",
                "The process's descriptor budget (budget) and what of it is held (in_use): "
                "connections, their replies' files, downloads, pushes, uploads, log streams and "
                "the log service's files.",
                {"state"}},
               Type::kGauge, [](std::vector<Sample>& out) {
                 // The budget belongs to the process, so these samples carry a state label and no
                 // listener. Limit and use go out side by side, letting a reader work out the
                 // share held: 250 in use of 1000 is a quarter.
                 const auto& budget = platform::budget::ResourceBudget::Process();
                 out.push_back({{"budget"}, static_cast<double>(budget.limits().descriptors)});
                 out.push_back({{"in_use"}, static_cast<double>(budget.DescriptorsInUse())});
               });
  MustCallback(registry,
               {"kivo_reply_buffer_budget_bytes",
                "The process's budget of reply bytes buffered past their handlers (budget) and "
                "what of it is held (in_use).",
                {"state"}},
               Type::kGauge, [](std::vector<Sample>& out) {
                 const auto& budget = platform::budget::ResourceBudget::Process();
                 out.push_back({{"budget"}, static_cast<double>(budget.limits().reply_bytes)});
                 out.push_back({{"in_use"}, static_cast<double>(budget.ReplyBytesInUse())});
               });
  MustCallback(registry,
               {"kivo_connections_refused_total",
                "New connections answered 503 because the connection cap was reached.",
                {"listener"}},
               Type::kCounter,
               PerListener([](const ConnectionStats& s) { return Load(s.refused_at_cap); }));
  MustCallback(registry,
               {"kivo_requests_refused_busy_total",
                "Requests refused because every worker was busy and the wait queue was full.",
                {"listener"}},
               Type::kCounter,
               PerListener([](const ConnectionStats& s) { return Load(s.refused_busy); }));
  MustCallback(registry,
               {"kivo_tls_handshakes_total",
                "TLS handshakes by outcome (ok, failed).",
                {"listener", "outcome"}},
               Type::kCounter, [](std::vector<Sample>& out) {
                 // Two samples per listener, one for each outcome. Both are pushed even at zero,
                 // so the failed series exists before the first failure.
                 Listeners& listeners = TheListeners();
                 std::lock_guard lock(listeners.mutex);
                 for (const auto& [name, s] : listeners.stats) {
                   out.push_back({{name, "ok"}, Load(s->tls_handshakes_ok)});
                   out.push_back({{name, "failed"}, Load(s->tls_handshakes_failed)});
                 }
               });
  MustCallback(registry,
               {"kivo_network_received_bytes_total",
                "Bytes received on the listener's connections (after TLS).",
                {"listener"}},
               Type::kCounter,
               PerListener([](const ConnectionStats& s) { return Load(s.bytes_received); }));
  MustCallback(registry,
               {"kivo_network_sent_bytes_total",
                "Bytes sent on the listener's connections (after TLS, files included).",
                {"listener"}},
               Type::kCounter,
               PerListener([](const ConnectionStats& s) { return Load(s.bytes_sent); }));
}

// LogService() is called inside the callbacks, so registering these metrics does not itself create
// the service; a collection would, if no route registration had done so before.
void AddLogServiceMetrics(platform::metrics::Registry& registry) {
  MustCallback(registry,
               {"kivo_log_lines_total",
                "Log lines and events of the log service: taken into its queue (accepted), "
                "written to a file (written), refused by the writer (dropped).",
                {"outcome"}},
               Type::kCounter, [](std::vector<Sample>& out) {
                 const auto& queue = LogService().Queue();
                 out.push_back({{"accepted"}, static_cast<double>(queue.Accepted())});
                 out.push_back({{"written"}, static_cast<double>(queue.Written())});
                 // The dropped outcome is fed from the queue's Failed() count.
                 out.push_back({{"dropped"}, static_cast<double>(queue.Failed())});
               });
  MustCallback(registry, {"kivo_log_lines_queued", "Log lines waiting to be written.", {}},
               Type::kGauge, [](std::vector<Sample>& out) {
                 // The empty braces are the label values and match the empty list of label names
                 // in the registration.
                 out.push_back({{}, static_cast<double>(LogService().Queue().Queued())});
               });
  MustCallback(registry, {"kivo_log_stream_subscribers", "Live log streams being served.", {}},
               Type::kGauge, [](std::vector<Sample>& out) {
                 out.push_back({{}, static_cast<double>(LogService().ActiveStreams())});
               });
}

}  // namespace

// Calls with the same name share one object, so its counts carry on. The map keeps its own share,
// so the counters stay readable after a server has let go of its copy. A listener has no samples
// until its name is first asked for here, which ServePlain does before it builds its server.
std::shared_ptr<ConnectionStats> ListenerStats(std::string_view listener) {
  Listeners& listeners = TheListeners();
  std::lock_guard lock(listeners.mutex);
  auto it = listeners.stats.find(listener);
  if (it == listeners.stats.end()) {
    // The name is copied into a std::string only on a miss, because the map must own its key while
    // the caller's view may not outlive the call.
    it = listeners.stats.emplace(std::string(listener), std::make_shared<ConnectionStats>()).first;
  }
  return it->second;
}

void WireMetrics(const std::string& version, platform::router::Router& router,
                 platform::router::Router& internalRouter) {
  platform::metrics::Registry& registry = platform::metrics::DefaultRegistry();
  // Made once; they live as long as the process (handlers use them until
  // the end).
  static auto* requests = new middleware::RequestMetrics(registry);
  static auto* store = new StoreMetrics();
  // The lambda runs on the first call only, so the metrics are registered once. The route and the
  // middleware below lie outside it and would be added again by a second call, which is why
  // WireMetrics must be called just once.
  static bool wired = [&] {
    platform::metrics::AddProcessMetrics(registry, "kivo",
                                         {version, platform::metrics::CommitOfVersion(version)});
    AddConnectionMetrics(registry);
    AddLogServiceMetrics(registry);
    store->Register(registry);
    return true;
  }();
  (void)wired;

  // Added before the loop below, so the internal router already holds this route when it is passed
  // to AddRoutes.
  internalRouter
      .HandleFunc("/metrics",
                  [&registry](platform::http::ResponseWriter& w, platform::http::Request&) {
                    // The full text is built first because Content-Length needs its size, and the
                    // headers have to be set before WriteHeader sends them.
                    std::string text = platform::metrics::WriteText(registry.Collect());
                    w.Header().Set("Content-Type", platform::metrics::kTextContentType);
                    w.Header().Set("Content-Length", std::to_string(text.size()));
                    w.WriteHeader(200);
                    w.Write(text);
                  })
      .Methods({"GET"});
  // Both routers feed the same RequestMetrics object. Main adds the access log, CORS and JSON
  // header middleware only after this call, so this one is in place ahead of them.
  for (platform::router::Router* each : {&router, &internalRouter}) {
    requests->AddRoutes(*each);
    each->Use(requests->Middleware());
  }
}

}  // namespace registrymain
