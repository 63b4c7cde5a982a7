/*
 * Checks counting, bucket limits, registration errors, scraping and the process figures through
 * the public interface. Most tests fill a local Registry, so names do not clash between them, and
 * then read cells directly or through Collect. The process test reads the live /proc of the test
 * binary and therefore checks plausible ranges where no exact value can be known.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/metrics/process.h"

namespace platform::metrics {
namespace {

TEST(MetricsTest, ShardedCountsAddUpAcrossThreads) {
  Registry registry;
  Counter& counter = MustCounter(registry, {"hits_total", "h", {}}).With({});
  Histogram& histogram = MustHistogram(registry, {"wait_seconds", "w", {}}, {1, 2}).With({});
  std::vector<std::thread> threads;
  // Twelve threads exceed the 8 shards, so some must share one, which exercises the atomic adds as
  // well as the summing.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.Inc();
        histogram.Observe(1.5);
      }
    });
  }
  // Joining first makes every relaxed add visible to the reads below, so exact totals can be
  // expected: 12 * 10000 = 120000 counts, and 120000 * 1.5 = 180000 for the sum.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), 120000u);
  Histogram::Snapshot snapshot = histogram.Read();
  EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{0, 120000, 120000}));
  EXPECT_DOUBLE_EQ(snapshot.sum, 180000);
}

TEST(MetricsTest, HistogramBoundsAreInclusiveAndCumulative) {
  Histogram histogram({0.5, 1, 10});
  // 0.1 and 0.5 fall in the first bucket, 0.7 and 1.0 in the second, none in the third and 50 past
  // the last bound: {2, 2, 0, 1}, or {2, 4, 4, 5} cumulated.
  for (double value : {0.1, 0.5, 0.7, 1.0, 50.0}) histogram.Observe(value);
  Histogram::Snapshot snapshot = histogram.Read();
  EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{2, 4, 4, 5}));
  EXPECT_DOUBLE_EQ(snapshot.sum, 52.3);
}

TEST(MetricsTest, RegistrationErrors) {
  Registry registry;
  ASSERT_FALSE(registry.AddCounter({"taken_total", "t", {"route"}}).error);
  // Registered twice with equal bounds to show that a repeat is no error.
  ASSERT_FALSE(registry.AddHistogram({"hist", "", {}}, {1, 2}).error);
  ASSERT_FALSE(registry.AddHistogram({"hist", "", {}}, {1, 2}).error);
  struct Case {
    const char* what;
    std::optional<Error> error;
    ErrorKind kind;
  };
  // Refused registrations store nothing, so "g" and "h" can be reused from case to case. The
  // callback case matches the counter's kind and labels, so it passes check and is caught by
  // AddCallback's own lookup.
  const Case cases[] = {
      {"bad name", registry.AddCounter({"9lives", "", {}}).error, ErrorKind::kInvalidName},
      {"bad label", registry.AddGauge({"g", "", {"a-b"}}).error, ErrorKind::kInvalidLabelName},
      {"reserved label", registry.AddGauge({"g", "", {"__x"}}).error, ErrorKind::kInvalidLabelName},
      {"repeated label", registry.AddGauge({"g", "", {"a", "a"}}).error,
       ErrorKind::kInvalidLabelName},
      {"le of a histogram", registry.AddHistogram({"h", "", {"le"}}, {1}).error,
       ErrorKind::kInvalidLabelName},
      {"unordered buckets", registry.AddHistogram({"h", "", {}}, {2, 1}).error,
       ErrorKind::kInvalidBuckets},
      {"no buckets", registry.AddHistogram({"h", "", {}}, {}).error, ErrorKind::kInvalidBuckets},
      {"other kind", registry.AddGauge({"taken_total", "", {"route"}}).error, ErrorKind::kConflict},
      {"other labels", registry.AddCounter({"taken_total", "", {"method"}}).error,
       ErrorKind::kConflict},
      {"other buckets", registry.AddHistogram({"hist", "", {}}, {1, 3}).error,
       ErrorKind::kConflict},
      {"callback on a taken name",
       registry.AddCallback({"taken_total", "", {"route"}}, Type::kCounter, {}),
       ErrorKind::kConflict},
  };
  for (const Case& each : cases) {
    ASSERT_TRUE(each.error) << each.what;
    EXPECT_EQ(each.error->kind, each.kind) << each.what;
  }
  // The same registration again is the same family.
  auto again = registry.AddCounter({"taken_total", "t", {"route"}});
  ASSERT_FALSE(again.error);
  // Counts through one registration and reads through another; seeing 3 proves both lead to the
  // same child.
  again.family->With({"push_vm"}).Inc(3);
  EXPECT_EQ(MustCounter(registry, {"taken_total", "t", {"route"}}).With({"push_vm"}).Value(), 3u);
}

TEST(MetricsTest, CollectOrdersFamiliesAndCallsCallbacksAtEachScrape) {
  Registry registry;
  int value = 1;
  // Captures value by reference, so the 7 assigned before Collect must appear rather than the 1
  // present at registration.
  MustCallback(registry, {"b_open", "", {"listener"}}, Type::kGauge, [&](std::vector<Sample>& out) {
    out.push_back({{"public"}, double(value)});
  });
  MustGauge(registry, {"a_level", "", {}}).With({}).Set(-4);
  auto& sparse = MustCounter(registry, {"c_total", "", {"route"}, true});
  // With alone creates the child at zero, which omit_zero (the trailing true) must then hide.
  sparse.With({"unused"});
  sparse.With({"used"}).Inc();
  MustHistogram(registry, {"d_seconds", "", {"route"}, true}, {1}).With({"unused"});
  value = 7;
  auto families = registry.Collect();
  // Families come sorted by name, not in order of registration: a_level, b_open, c_total,
  // d_seconds, at indexes 0 to 3.
  ASSERT_EQ(families.size(), 4u);
  // Families that omit zeros show only the children that counted.
  ASSERT_EQ(families[2].samples.size(), 1u);
  EXPECT_EQ(families[2].samples[0].labels, std::vector<std::string>{"used"});
  EXPECT_TRUE(families[3].histograms.empty());
  EXPECT_EQ(families[0].desc.name, "a_level");
  EXPECT_EQ(families[0].samples.at(0).value, -4);
  EXPECT_EQ(families[1].samples.at(0).labels, std::vector<std::string>{"public"});
  EXPECT_EQ(families[1].samples.at(0).value, 7);
}

TEST(MetricsTest, ProcessFiguresAreRead) {
  Registry registry;
  AddProcessMetrics(registry, "kivo", {"1.2.3-abc", CommitOfVersion("1.2.3-abc")});
  std::map<std::string, FamilySnapshot> by_name;
  for (auto& family : registry.Collect()) by_name[family.desc.name] = family;
  // Large enough to notice a figure left in kB: 20 MB would read as about 20000.
  EXPECT_GT(by_name["process_resident_memory_bytes"].samples.at(0).value, 1e6);
  EXPECT_GE(by_name["process_threads"].samples.at(0).value, 1);
  EXPECT_GE(by_name["process_open_fds"].samples.at(0).value, 3);
  double start = by_name["process_start_time_seconds"].samples.at(0).value;
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(start, now - 3600);
  // time() drops fractions of a second while the start time may have one, hence the second of
  // slack.
  EXPECT_LE(start, now + 1);
  EXPECT_EQ(by_name["kivo_build_info"].samples.at(0).labels,
            (std::vector<std::string>{"1.2.3-abc", "abc"}));
  EXPECT_EQ(CommitOfVersion("1.2.3"), "unknown");
}

}  // namespace
}  // namespace platform::metrics
