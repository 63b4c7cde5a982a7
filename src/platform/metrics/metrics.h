// Metrics an operator scrapes: counters, gauges and histograms in labelled
// families, and callback families whose values are read from their owners
// at scrape time.
//
// Counting never takes a lock: a counter or histogram is split into a few
// cache-line sized shards, each thread adding to its own shard with relaxed
// atomics, and a scrape adds the shards up. Looking up a labelled child takes
// the family's lock, so hot paths look their children up once and keep the
// reference (children live as long as the registry).
//
// A registry is filled during start-up and scraped any number of times from
// any thread. Callbacks run on the scraping thread; whatever they read must
// outlive the registry's scrapes and be safe to read concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::metrics {

enum class ErrorKind {
  kInvalidName,       // not a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*)
  kInvalidLabelName,  // not a label name, reserved ("__" prefix, "le" of a histogram) or repeated
  kInvalidBuckets,    // histogram bounds empty, not increasing or not finite
  kConflict,          // the name is taken by a family of another kind or labels
};

struct Error {
  ErrorKind kind;
  std::string message;
};

enum class Type { kCounter, kGauge, kHistogram };

// Name, help text and label names of a family.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> labels;
  // Leave children whose value (a histogram's count) is 0 out of scrapes:
  // for families with many label combinations of which few are used.
  bool omit_zero = false;
};

inline constexpr std::size_t kShards = 8;

// The shard of the calling thread (threads are spread round-robin).
std::size_t ShardOfThisThread();

class Counter {
 public:
  void Inc(std::uint64_t amount = 1) {
    cells_[ShardOfThisThread()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, kShards> cells_;
};

// A value that goes up and down (things in progress, sizes).
class Gauge {
 public:
  void Set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void Add(std::int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into buckets by upper bound, with their sum.
class Histogram {
 public:
  // `bounds`: increasing upper bounds (checked by the registry).
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  struct alignas(64) Shard {
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // per bound, then +Inf
    std::atomic<double> sum{0};
  };
  std::vector<double> bounds_;
  std::array<Shard, kShards> shards_;
};

// A family of one kind: one child per combination of label values.
template <class Cell>
class Family {
 public:
  Family(Desc desc, std::vector<double> bounds = {})
      : desc_(std::move(desc)), bounds_(std::move(bounds)) {}
  // The child for `values`, made on first use. Values beyond or short of
  // the label names are ignored or taken as empty.
  Cell& With(const std::vector<std::string>& values);
  const Desc& GetDesc() const { return desc_; }
  const std::vector<double>& Bounds() const { return bounds_; }
  // Calls `visit` for every child, in the order of their label values.
  void ForEach(
      const std::function<void(const std::vector<std::string>&, const Cell&)>& visit) const;

 private:
  Desc desc_;
  std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Cell>> children_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// One sample a callback reports: label values (one per label name) and value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};
using Callback = std::function<void(std::vector<Sample>& out)>;

// What a scrape sees of one family.
struct FamilySnapshot {
  Desc desc;
  Type type = Type::kCounter;
  std::vector<Sample> samples;  // counters and gauges
  struct HistogramSample {
    std::vector<std::string> labels;
    std::vector<double> bounds;
    Histogram::Snapshot values;
  };
  std::vector<HistogramSample> histograms;
};

template <class F>
struct Registration {
  F* family = nullptr;  // set on success
  std::optional<Error> error;
};

class Registry {
 public:
  // Registering a name again with the same kind and label names (and, for
  // a histogram, bounds) returns the family already there, so modules may
  // register where they count; any other reuse of a name is a kConflict.
  Registration<CounterFamily> AddCounter(Desc desc);
  Registration<GaugeFamily> AddGauge(Desc desc);
  Registration<HistogramFamily> AddHistogram(Desc desc, std::vector<double> bounds);
  // A counter or gauge family whose samples `callback` reports at each scrape.
  std::optional<Error> AddCallback(Desc desc, Type type, Callback callback);

  // Every family, ordered by name.
  std::vector<FamilySnapshot> Collect() const;

 private:
  struct Entry {
    Type type;
    std::vector<std::string> labels;
    std::unique_ptr<CounterFamily> counters;
    std::unique_ptr<GaugeFamily> gauges;
    std::unique_ptr<HistogramFamily> histograms;
    Callback callback;
    Desc desc;  // of a callback family
  };
  std::optional<Error> check(const Desc& desc, Type type, bool histogram) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process's registry, for modules that count where they run (the
// authentication middleware); made on first use, never destroyed.
Registry& DefaultRegistry();

// Registration of a family whose name and labels are fixed in the code: a
// failure is a programming error and ends the process.
CounterFamily& MustCounter(Registry& registry, Desc desc);
GaugeFamily& MustGauge(Registry& registry, Desc desc);
HistogramFamily& MustHistogram(Registry& registry, Desc desc, std::vector<double> bounds);
void MustCallback(Registry& registry, Desc desc, Type type, Callback callback);

// Bounds from `first` multiplying by `factor` up to and including `last`.
std::vector<double> ExponentialBounds(double first, double factor, double last);

}  // namespace platform::metrics
