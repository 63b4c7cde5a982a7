/*
 * Checks the text format at two levels: single numbers and escapes, then a whole registry written
 * out and compared byte for byte. The whole-registry tests share the one built by Sample, so a
 * change to its metrics must be matched in the expected text. When KIVO_PROMTOOL is defined, that
 * program also has to accept the same output.
 */
#include "platform/metrics/exposition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/metrics/metrics.h"

namespace platform::metrics {
namespace {

TEST(ExpositionTest, ValuesAndEscapes) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e20 is a whole number too large for the integer branch, so it comes out in exponent form.
  for (const Case& each :
       {Case{0, "0"}, Case{42, "42"}, Case{-3, "-3"}, Case{0.001, "0.001"}, Case{2.5, "2.5"},
        Case{1.0 / 0.0, "+Inf"}, Case{-1.0 / 0.0, "-Inf"}, Case{1e20, "1e+20"}}) {
    EXPECT_EQ(FormatValue(each.value), each.text);
  }
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
  EXPECT_EQ(EscapeHelp("a\\b\nc\"d"), "a\\\\b\\nc\"d");
  EXPECT_EQ(EscapeLabelValue("a\\b\nc\"d"), "a\\\\b\\nc\\\"d");
}

// Built on the first call and kept for the process, so its counts are the same for every test as
// long as none of them adds to it.
Registry& Sample() {
  static Registry* registry = [] {
    auto* r = new Registry();
    auto& requests = MustCounter(
        *r, {"kivo_requests_total", "Requests.\nBy route \\ method.", {"route", "method"}});
    requests.With({"push_vm", "POST"}).Inc(2);
    // This label value holds all three characters that need escaping: quote, line feed and
    // backslash.
    requests.With({"odd \"name\"\n\\", "GET"}).Inc();
    auto& durations =
        MustHistogram(*r, {"kivo_duration_seconds", "Durations.", {"route"}}, {0.001, 1});
    // 0.0005 lies under both bounds and 3 above both, so the cumulative buckets read 1, 1, 2 and
    // the sum 3.0005.
    durations.With({"pull_vm"}).Observe(0.0005);
    durations.With({"pull_vm"}).Observe(3);
    MustGauge(*r, {"kivo_up", "Up.", {}}).With({}).Set(1);
    return r;
  }();
  return *registry;
}

// The expected order is by name, not by creation: durations come before requests, and the "odd"
// route before "push_vm", though both were added later.
TEST(ExpositionTest, FamiliesInTextFormat) {
  EXPECT_EQ(WriteText(Sample().Collect()),
            "# HELP kivo_duration_seconds Durations.\n"
            "# TYPE kivo_duration_seconds histogram\n"
            "kivo_duration_seconds_bucket{route=\"pull_vm\",le=\"0.001\"} 1\n"
            "kivo_duration_seconds_bucket{route=\"pull_vm\",le=\"1\"} 1\n"
            "kivo_duration_seconds_bucket{route=\"pull_vm\",le=\"+Inf\"} 2\n"
            "kivo_duration_seconds_sum{route=\"pull_vm\"} 3.0005\n"
            "kivo_duration_seconds_count{route=\"pull_vm\"} 2\n"
            "# HELP kivo_requests_total Requests.\\nBy route \\\\ method.\n"
            "# TYPE kivo_requests_total counter\n"
            "kivo_requests_total{route=\"odd \\\"name\\\"\\n\\\\\",method=\"GET\"} 1\n"
            "kivo_requests_total{route=\"push_vm\",method=\"POST\"} 2\n"
            "# HELP kivo_up Up.\n"
            "# TYPE kivo_up gauge\n"
            "kivo_up 1\n");
}

#ifdef KIVO_PROMTOOL
TEST(ExpositionTest, PromtoolAcceptsTheText) {
  char path[] = "/tmp/kivo_metrics_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before the command reads it.
  std::ofstream(path) << WriteText(Sample().Collect());
  std::string command = std::string(KIVO_PROMTOOL) + " check metrics < " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose gives the wait status, which is 0 only when the command exited with 0; its messages,
  // joined by 2>&1, explain a failure.
  int status = ::pclose(pipe);
  ::unlink(path);
  EXPECT_EQ(status, 0) << output;
}
#endif

}  // namespace
}  // namespace platform::metrics
