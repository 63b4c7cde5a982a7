/*
 * Runs requests through a router that carries the metrics middleware, then checks the numbers in
 * the text exposition. The fixture builds a router with a push, a download and an unnamed route,
 * and reads samples back from its own registry, so the tests exercise the path from request to
 * scrape. A test sets push_status_ before it calls Serve to choose the push reply, and
 * observed_pushes_ carries back what the handler saw while running.
 */
#include "common/middleware/request_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/http/testing/recorder.h"
#include "platform/metrics/exposition.h"

namespace middleware {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;
using platform::metrics::Registry;
using platform::router::Router;

// "name{labels}" -> value of every sample in the text exposition.
std::map<std::string, double> Samples(const Registry& registry) {
  std::map<std::string, double> samples;
  std::string text = platform::metrics::WriteText(registry.Collect());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank; searching from the right keeps blanks inside label values
    // in the key.
    std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

class RequestMetricsTest : public ::testing::Test {
 protected:
  RequestMetricsTest() : metrics_(registry_) {
    router_
        .HandleFunc("/registry/vm",
                    [this](ResponseWriter& w, Request& r) {
                      // Reads the body, then answers as the test says.
                      char buffer[7];
                      std::error_code error;
                      // With 7 bytes at a time, a 100-byte body takes at least 15 reads, so the
                      // byte counter has to add up across calls.
                      while (r.body->Read(buffer, sizeof buffer, error) > 0) {
                      }
                      // Taken inside the handler, where serve still holds the gauge up; after the
                      // reply it would be back at 0.
                      observed_pushes_ = sample("kivo_pushes_in_progress");
                      w.WriteHeader(push_status_);
                    })
        .Methods({"POST"})
        .Name("push_vm");
    router_.PathPrefix("/download/")
        .Methods({"GET", "HEAD"})
        .Name("download_vm")
        .HandlerFunc([](ResponseWriter& w, Request&) { w.Write("0123456789"); });
    router_.HandleFunc("/registry/status", [](ResponseWriter& w, Request&) { w.Write("{}"); })
        .Methods({"GET"});
    router_.Use(metrics_.Middleware());
    // Comes after the routes have their names and methods, because both are read here to make the
    // labels and cells.
    metrics_.AddRoutes(router_);
  }

  Recorder Serve(const std::string& method, const std::string& target, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    Recorder recorder;
    TestRequest request(method, target, std::move(body));
    for (auto& [name, value] : headers) request.request.headers.Add(name, value);
    router_.ServeHTTP(recorder, request.request);
    return recorder;
  }
  // A missing key reads as 0 here, so this cannot tell an absent series from a zero one.
  double sample(const std::string& key) { return Samples(registry_)[key]; }

  // The order matters: metrics_ takes a reference to registry_, and the router's handlers use
  // metrics_, so destruction runs router first and registry last.
  Registry registry_;
  RequestMetrics metrics_;
  Router router_;
  int push_status_ = 200;
  double observed_pushes_ = -1;
};

TEST_F(RequestMetricsTest, CountsRequestsBytesAndTransfersByRoute) {
  Serve("POST", "/registry/vm?id=a", std::string(100, 'x'));
  EXPECT_EQ(observed_pushes_, 1);  // in progress while the handler ran
  // 507 counts as no_space and 5xx, the 429 below as busy and 4xx.
  push_status_ = 507;
  Serve("POST", "/registry/vm?id=a", "yy");
  push_status_ = 429;
  Serve("POST", "/registry/vm?id=a");
  Serve("GET", "/download/vm/a/0/disk.img");
  Serve("GET", "/download/vm/a/0/disk.img", {}, {{"Range", "bytes=0-1"}});
  Serve("HEAD", "/download/vm/a/0/disk.img");
  Serve("GET", "/registry/status");
  Serve("GET", "/nowhere");  // no route: not counted

  auto s = Samples(registry_);
  // Received bytes are 100 + 2 + 0 = 102. Each of the three downloads writes 10 bytes, HEAD
  // included, which gives 30. The push sizes lie below 1048576, so that bucket holds all three.
  const std::map<std::string, double> expected = {
      {R"(kivo_http_requests_total{route="push_vm",method="POST",code="2xx"})", 1},
      {R"(kivo_http_requests_total{route="push_vm",method="POST",code="4xx"})", 1},
      {R"(kivo_http_requests_total{route="push_vm",method="POST",code="5xx"})", 1},
      {R"(kivo_http_requests_total{route="download_vm",method="GET",code="2xx"})", 2},
      {R"(kivo_http_requests_total{route="download_vm",method="HEAD",code="2xx"})", 1},
      {R"(kivo_http_requests_total{route="/registry/status",method="GET",code="2xx"})", 1},
      {R"(kivo_http_request_body_bytes_received_total{route="push_vm"})", 102},
      {R"(kivo_http_response_body_bytes_sent_total{route="download_vm"})", 30},
      {R"(kivo_http_request_duration_seconds_count{route="push_vm"})", 3},
      {R"(kivo_http_request_duration_seconds_bucket{route="download_vm",le="+Inf"})", 3},
      {R"(kivo_pushes_in_progress)", 0},
      {R"(kivo_pushes_total{outcome="ok"})", 1},
      {R"(kivo_pushes_total{outcome="no_space"})", 1},
      {R"(kivo_pushes_total{outcome="busy"})", 1},
      {R"(kivo_pushes_total{outcome="failed"})", 0},
      {R"(kivo_push_duration_seconds_count)", 3},
      {R"(kivo_push_size_bytes_sum)", 102},
      {R"(kivo_push_size_bytes_bucket{le="1048576"})", 3},
      {R"(kivo_downloads_total{ranged="false"})", 2},
      {R"(kivo_downloads_total{ranged="true"})", 1},
      {R"(kivo_downloads_in_progress)", 0},
  };
  for (const auto& [key, value] : expected) {
    // Checked before s[key], which would insert a 0 and let the rows that expect 0 pass without a
    // series.
    ASSERT_TRUE(s.count(key)) << key;
    EXPECT_EQ(s[key], value) << key;
  }
  // Only the methods a route takes have cells; nothing was made for 404s.
  EXPECT_FALSE(s.count(R"(kivo_http_requests_total{route="push_vm",method="GET",code="2xx"})"));
  // Series that never counted stay out of the scrape.
  EXPECT_FALSE(s.count(R"(kivo_http_requests_total{route="push_vm",method="POST",code="3xx"})"));
  // The gauge did move during the pushes, but it is back at zero and is expected to be left out
  // too.
  EXPECT_FALSE(s.count(R"(kivo_http_requests_in_flight{route="push_vm"})"));
  for (const auto& [key, value] : s) EXPECT_EQ(key.find("nowhere"), std::string::npos) << key;
}

TEST_F(RequestMetricsTest, ConcurrentRequestsAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each call has its own recorder and request; the router, the cells and the registry are what
    // the threads share.
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) Serve("GET", "/download/x");
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 200 requests is 1600, and 10 bytes each makes 16000; a lost update would leave
  // a total short.
  EXPECT_EQ(sample(R"(kivo_http_requests_total{route="download_vm",method="GET",code="2xx"})"),
            1600);
  EXPECT_EQ(sample(R"(kivo_http_response_body_bytes_sent_total{route="download_vm"})"), 16000);
}

}  // namespace
}  // namespace middleware
