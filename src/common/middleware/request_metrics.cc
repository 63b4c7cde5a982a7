/*
 * Counts traffic by wrapping each matched request's body reader and reply writer, running the
 * handler, then recording status, duration and sizes. The constructor and AddRoutes resolve metric
 * cells up front and store pointers to them by label and by route. Serving reads those tables
 * through cellsOf and changes nothing in them, so AddRoutes has to finish before requests arrive.
 * A request whose route has no entry falls back to the cells labelled other, which the constructor
 * creates with every method filled in.
 */
#include "common/middleware/request_metrics.h"

#include <chrono>

namespace middleware {

using platform::http::BodyReader;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::metrics::Counter;
using platform::metrics::Gauge;
using platform::metrics::Histogram;

namespace {

// Methods with series of their own; others count as "other".
constexpr std::array<const char*, 8> kMethods = {"GET",    "HEAD",  "POST",    "PUT",
                                                 "DELETE", "PATCH", "OPTIONS", "other"};
// Index of the catch-all entry, which must stay last: MethodIndex searches the entries before it
// and falls back to it.
constexpr std::size_t kOtherMethod = kMethods.size() - 1;
constexpr std::array<const char*, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// The comparison is exact and case-sensitive: GET gives 0, while get or PROPFIND gives 7.
std::size_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kOtherMethod; ++i) {
    if (method == kMethods[i]) return i;
  }
  return kOtherMethod;
}

std::size_t ClassIndex(int status) {
  if (status < 100 || status > 599) return 4;  // not a status: counted as a failure
  // Integer division turns 404 into 4 and then index 3, the 4xx entry.
  return static_cast<std::size_t>(status / 100 - 1);
}

// Counts the body bytes a handler reads.
class CountingReader : public BodyReader {
 public:
  CountingReader(BodyReader* inner, Counter& counter) : inner_(inner), counter_(counter) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
    std::size_t n = inner_->Read(buffer, size, error);
    // counter_ is the route's series, shared by concurrent requests, while total_ belongs to this
    // one request and later gives the push size. A read of zero bytes changes neither.
    if (n > 0) {
      counter_.Inc(n);
      total_ += n;
    }
    return n;
  }
  std::uint64_t total() const { return total_; }

 private:
  BodyReader* inner_;
  Counter& counter_;
  std::uint64_t total_ = 0;
};

// Counts the body bytes a handler writes (sent files included).
class CountingWriter : public ResponseWriter {
 public:
  // The inner writer does all the work. The counter moves after a call has succeeded, so a write
  // that reports failure adds nothing.
  CountingWriter(ResponseWriter& inner, Counter& counter) : inner_(inner), counter_(counter) {}
  platform::http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  bool Write(std::string_view data) override {
    bool ok = inner_.Write(data);
    if (ok && !data.empty()) counter_.Inc(data.size());
    return ok;
  }
  bool Flush() override { return inner_.Flush(); }
  bool ClientGone() override { return inner_.ClientGone(); }
  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    bool ok = inner_.SendFile(fd, offset, length);
    // The length is signed, so the check keeps a negative one from turning into a huge unsigned
    // count.
    if (ok && length > 0) counter_.Inc(static_cast<std::uint64_t>(length));
    return ok;
  }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int Status() const override { return inner_.Status(); }
  bool Abort() override { return inner_.Abort(); }

 private:
  ResponseWriter& inner_;
  Counter& counter_;
};

// RAII in-flight count.
class InFlight {
 public:
  // A null gauge makes the object do nothing, which lets serve create one unconditionally for
  // requests that are neither push nor download.
  explicit InFlight(Gauge* gauge) : gauge_(gauge) {
    if (gauge_) gauge_->Add(1);
  }
  // Runs on each way out of the scope, an exception included, so the gauge comes back down.
  ~InFlight() {
    if (gauge_) gauge_->Add(-1);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Gauge* gauge_;
};

}  // namespace

// The cells of one route label, looked up once per request.
struct RequestMetrics::RouteCells {
  // [method][status class]; null for methods the route does not take.
  std::array<std::array<Counter*, kClasses.size()>, kMethods.size()> requests{};
  Histogram* duration = nullptr;
  Counter* received = nullptr;
  Counter* sent = nullptr;
  Gauge* in_flight = nullptr;
  // Chosen once when the cells are created, so serving compares no route names.
  enum class Kind { kPlain, kPush, kDownload } kind = Kind::kPlain;
};

namespace {

// The order is a contract with PushOutcome, which returns indexes into this array.
constexpr std::array<const char*, 5> kPushOutcomes = {"ok", "refused", "busy", "no_space",
                                                      "failed"};

std::size_t PushOutcome(int status) {
  if (status >= 200 && status < 300) return 0;
  // 429 has to be tested before the general 4xx range, or busy pushes would count as refused.
  // Anything left over, such as 302 or 500, counts as failed.
  if (status == 429) return 2;
  if (status == 507) return 3;
  if (status >= 400 && status < 500) return 1;
  return 4;
}

}  // namespace

// The cells of pushes and downloads.
struct RequestMetrics::TransferCells {
  Gauge* pushes_in_progress = nullptr;
  std::array<Counter*, kPushOutcomes.size()> pushes{};
  Histogram* push_duration = nullptr;
  Histogram* push_size = nullptr;
  Gauge* downloads_in_progress = nullptr;
  Counter* downloads_whole = nullptr;
  Counter* downloads_ranged = nullptr;
};

RequestMetrics::RequestMetrics(platform::metrics::Registry& registry,
                               RequestMetricsSettings settings)
    : settings_(std::move(settings)),
      registry_(registry),
      transfers_(std::make_unique<TransferCells>()) {
  using platform::metrics::MustCounter;
  using platform::metrics::MustGauge;
  using platform::metrics::MustHistogram;
  // Refers to the member, since the settings parameter has been moved from by now.
  const std::string& p = settings_.prefix;
  TransferCells& t = *transfers_;
  t.pushes_in_progress =
      &MustGauge(registry_, {p + "_pushes_in_progress", "Pushes being received now.", {}}).With({});
  auto& pushes =
      MustCounter(registry_, {p + "_pushes_total",
                              "Pushes finished, by outcome (ok, refused, busy, no_space, failed).",
                              {"outcome"}});
  // Each outcome's cell is made here so that serve can index the array directly, without a lookup
  // or a null check.
  for (std::size_t i = 0; i < kPushOutcomes.size(); ++i) {
    t.pushes[i] = &pushes.With({kPushOutcomes[i]});
  }
  t.push_duration =
      &MustHistogram(registry_, {p + "_push_duration_seconds", "Duration of finished pushes.", {}},
                     settings_.push_duration_bounds)
           .With({});
  t.push_size =
      &MustHistogram(registry_,
                     {p + "_push_size_bytes", "Body bytes received by finished pushes.", {}},
                     settings_.push_size_bounds)
           .With({});
  t.downloads_in_progress =
      &MustGauge(registry_, {p + "_downloads_in_progress", "Downloads being sent now.", {}})
           .With({});
  auto& downloads = MustCounter(registry_, {p + "_downloads_total",
                                            "Downloads started, by whether they asked for a range.",
                                            {"ranged"}});
  t.downloads_whole = &downloads.With({"false"});
  t.downloads_ranged = &downloads.With({"true"});
  // An empty method list means all of them, so this fallback has a counter for each method and
  // class.
  other_ = &cellsFor("other", {});
}

// Defined here because the unique_ptr members need the complete cell types to destroy them.
RequestMetrics::~RequestMetrics() = default;

std::string RequestMetrics::RouteLabel(const platform::router::Route& route) {
  return route.GetName().empty() ? route.GetPathTemplate() : route.GetName();
}

RequestMetrics::RouteCells& RequestMetrics::cellsFor(const std::string& label,
                                                     const std::vector<std::string>& methods) {
  using platform::metrics::MustCounter;
  using platform::metrics::MustGauge;
  using platform::metrics::MustHistogram;
  const std::string& p = settings_.prefix;
  // A new label starts as a null pointer, which the next check fills. Routes with the same label
  // share one set of cells, and since the cells live on the heap, pointers to them stay valid when
  // the map grows.
  std::unique_ptr<RouteCells>& cells = by_label_[label];
  if (!cells) {
    cells = std::make_unique<RouteCells>();
    cells->duration =
        &MustHistogram(registry_,
                       {p + "_http_request_duration_seconds",
                        "Time from a matched request's arrival to the end of its reply.",
                        {"route"},
                        true},
                       settings_.duration_bounds)
             .With({label});
    cells->received = &MustCounter(registry_, {p + "_http_request_body_bytes_received_total",
                                               "Request body bytes read by handlers.",
                                               {"route"},
                                               true})
                           .With({label});
    cells->sent = &MustCounter(registry_, {p + "_http_response_body_bytes_sent_total",
                                           "Reply body bytes written by handlers (files "
                                           "included).",
                                           {"route"},
                                           true})
                       .With({label});
    cells->in_flight =
        &MustGauge(registry_,
                   {p + "_http_requests_in_flight", "Requests being served now.", {"route"}, true})
             .With({label});
    // If one label is set for both, the later assignment wins and the route counts as a download.
    if (label == settings_.push_route) cells->kind = RouteCells::Kind::kPush;
    if (label == settings_.download_route) cells->kind = RouteCells::Kind::kDownload;
  }
  // Runs for existing labels too: a second route with the same label may take methods the first
  // did not, and add_method fills just the gaps.
  auto& requests = MustCounter(registry_, {p + "_http_requests_total",
                                           "Requests served, by route, method and status class.",
                                           {"route", "method", "code"},
                                           true});
  auto add_method = [&](std::size_t m) {
    for (std::size_t c = 0; c < kClasses.size(); ++c) {
      if (!cells->requests[m][c]) {
        cells->requests[m][c] = &requests.With({label, kMethods[m], kClasses[c]});
      }
    }
  };
  if (methods.empty()) {
    for (std::size_t m = 0; m < kMethods.size(); ++m) add_method(m);
  } else {
    for (const std::string& method : methods) add_method(MethodIndex(method));
  }
  return *cells;
}

void RequestMetrics::AddRoutes(platform::router::Router& router) {
  router.Walk([&](platform::router::Route& route) {
    // A route that merely leads to a sub-router has no handler of its own to count; the routes
    // below it get their own entries.
    if (route.GetSubrouter() != nullptr && !route.GetHandler()) return;
    by_route_[&route] = &cellsFor(RouteLabel(route), route.GetMethods());
  });
}

// The key is the route's address, so a route has to stay where it was when AddRoutes saw it.
const RequestMetrics::RouteCells& RequestMetrics::cellsOf(const Request& request) const {
  const platform::router::Route* route = platform::router::CurrentRoute(request);
  auto it = by_route_.find(route);
  return it == by_route_.end() ? *other_ : *it->second;
}

platform::http::Middleware RequestMetrics::Middleware() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) { serve(next, w, r); };
  };
}

void RequestMetrics::serve(const Handler& next, ResponseWriter& w, Request& r) const {
  const TransferCells& t = *transfers_;
  const RouteCells& cells = cellsOf(r);
  const auto start = std::chrono::steady_clock::now();
  const bool push = cells.kind == RouteCells::Kind::kPush;
  const bool download = cells.kind == RouteCells::Kind::kDownload;
  // Both gauges stay up until serve returns, so they fall after the totals below are recorded.
  InFlight in_flight(cells.in_flight);
  InFlight transfers(push ? t.pushes_in_progress : (download ? t.downloads_in_progress : nullptr));
  // Counted before the handler runs, so downloads that fail are included.
  if (download) (r.headers.Has("Range") ? t.downloads_ranged : t.downloads_whole)->Inc();

  CountingReader reader(r.body, *cells.received);
  CountingWriter writer(w, *cells.sent);
  BodyReader* original = r.body;
  // A request without a body keeps its null pointer, so the handler sees the same absence and the
  // reader's null inner_ is never used.
  if (original) r.body = &reader;
  next(writer, r);
  // reader lives on this stack frame, so the request must not keep pointing at it after serve
  // returns.
  r.body = original;

  const int status = w.Status();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cells.duration->Observe(seconds);
  Counter* requests = cells.requests[MethodIndex(r.method)][ClassIndex(status)];
  // The route's table has no cell for a method it did not list, so such a request goes to the
  // other label; its duration and bytes stay with the route.
  if (!requests) requests = other_->requests[MethodIndex(r.method)][ClassIndex(status)];
  requests->Inc();
  if (push) {
    t.pushes[PushOutcome(status)]->Inc();
    t.push_duration->Observe(seconds);
    t.push_size->Observe(static_cast<double>(reader.total()));
  }
}

}  // namespace middleware
