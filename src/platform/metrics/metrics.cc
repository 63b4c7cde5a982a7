/*
 * Registers metric families under checked names, counts into them and reads them out as snapshots.
 * A registration passes check, then finds or makes the map entry that owns the family; With hands
 * out the family's child cells, which threads update directly. Collect walks the entries, runs
 * callbacks and adds the shards up into plain values. The registry's mutex guards the entries and
 * a family's own mutex its children; Collect takes the registry's first and the family's inside
 * it.
 */
#include "platform/metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <type_traits>

namespace platform::metrics {
namespace {

// A digit is refused only in first place: "a9" passes, "9a" does not. Colons are allowed for
// metric names but not for label names.
bool IsNameByte(char c, bool first, bool colon_allowed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon_allowed && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool ValidName(const std::string& name, bool colon_allowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!IsNameByte(name[i], i == 0, colon_allowed)) return false;
  }
  return true;
}

template <class T>
T& OrDie(const Registration<T>& registration) {
  if (registration.error) {
    std::cerr << "metrics: " << registration.error->message << std::endl;
    std::abort();
  }
  return *registration.family;
}

}  // namespace

std::size_t ShardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  // Fixed on a thread's first call and shared by all counters and histograms. With 8 shards the
  // ninth thread gets 8 % 8 = 0 and shares shard 0, which is why the cells must still be atomic.
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// The shards are loaded one after another, so a total read while threads count is no single
// instant's value; it is exact once they have been joined.
std::uint64_t Counter::Value() const {
  std::uint64_t total = 0;
  for (const Cell& cell : cells_) total += cell.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds) {
  for (Shard& shard : shards_) {
    // One slot more than there are bounds, for values above the last; make_unique starts them all
    // at zero.
    shard.counts = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
  }
}

void Histogram::Observe(double value) {
  // The first bound not below the value; +Inf past the last.
  std::size_t index = 0;
  while (index < bounds_.size() && value > bounds_[index]) ++index;
  // Count and sum are separate relaxed atomics, so a Read at the same moment may see one updated
  // and not the other.
  Shard& shard = shards_[ShardOfThisThread()];
  shard.counts[index].fetch_add(1, std::memory_order_relaxed);
  shard.sum.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.cumulative.assign(bounds_.size() + 1, 0);
  for (const Shard& shard : shards_) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      snapshot.cumulative[i] += shard.counts[i].load(std::memory_order_relaxed);
    }
    snapshot.sum += shard.sum.load(std::memory_order_relaxed);
  }
  // Runs only after every shard is added in, turning per-bucket counts into running totals: {2, 2,
  // 0, 1} becomes {2, 4, 4, 5}, whose last element is the number of observations.
  for (std::size_t i = 1; i < snapshot.cumulative.size(); ++i) {
    snapshot.cumulative[i] += snapshot.cumulative[i - 1];
  }
  return snapshot;
}

template <class Cell>
Cell& Family<Cell>::With(const std::vector<std::string>& values) {
  std::vector<std::string> key = values;
  // Makes every key as long as the label list: with two labels, {"a"} becomes {"a", ""} and {"a",
  // "b", "c"} becomes {"a", "b"}.
  key.resize(desc_.labels.size());
  std::lock_guard lock(mutex_);
  // Indexing inserts a null pointer for a new key, filled in below. Children are never erased and
  // live on the heap, so the returned reference stays valid after the lock is released.
  std::unique_ptr<Cell>& child = children_[std::move(key)];
  if (!child) {
    // Must be decided at compile time, since only Histogram has a constructor taking bounds.
    if constexpr (std::is_same_v<Cell, Histogram>) {
      child = std::make_unique<Cell>(bounds_);
    } else {
      child = std::make_unique<Cell>();
    }
  }
  return *child;
}

template <class Cell>
void Family<Cell>::ForEach(
    const std::function<void(const std::vector<std::string>&, const Cell&)>& visit) const {
  // Held while visit runs, so visit must not call With or ForEach on the same family: the mutex is
  // not recursive.
  std::lock_guard lock(mutex_);
  for (const auto& [labels, child] : children_) visit(labels, *child);
}

// The templates' bodies are in this source file, so a family of another cell type needs its own
// instantiation here to link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The caller must hold mutex_. No error means the name is either free or held by a matching
// family; the caller tells the two apart.
std::optional<Error> Registry::check(const Desc& desc, Type type, bool histogram) const {
  if (!ValidName(desc.name, true)) {
    return Error{ErrorKind::kInvalidName, "invalid metric name \"" + desc.name + "\""};
  }
  for (std::size_t i = 0; i < desc.labels.size(); ++i) {
    const std::string& label = desc.labels[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || desc.labels[j] == label;
    if (!ValidName(label, false) || label.starts_with("__") || (histogram && label == "le") ||
        repeated) {
      return Error{ErrorKind::kInvalidLabelName,
                   "invalid label name \"" + label + "\" of " + desc.name};
    }
  }
  auto it = entries_.find(desc.name);
  // Label order matters: {"a", "b"} conflicts with {"b", "a"}. Help text and omit_zero are not
  // compared, and the first registration's stay in force.
  if (it != entries_.end() &&
      (it->second.type != type || it->second.labels != desc.labels || it->second.callback)) {
    return Error{ErrorKind::kConflict, "metric " + desc.name + " is already registered"};
  }
  return std::nullopt;
}

Registration<CounterFamily> Registry::AddCounter(Desc desc) {
  std::lock_guard lock(mutex_);
  if (auto error = check(desc, Type::kCounter, false)) return {nullptr, error};
  // Reached only after check succeeds, so a refused registration leaves no entry behind. A null
  // family pointer here means the entry is new.
  Entry& entry = entries_[desc.name];
  if (!entry.counters) {
    entry.type = Type::kCounter;
    entry.labels = desc.labels;
    entry.counters = std::make_unique<CounterFamily>(std::move(desc));
  }
  return {entry.counters.get(), std::nullopt};
}

Registration<GaugeFamily> Registry::AddGauge(Desc desc) {
  std::lock_guard lock(mutex_);
  if (auto error = check(desc, Type::kGauge, false)) return {nullptr, error};
  Entry& entry = entries_[desc.name];
  if (!entry.gauges) {
    entry.type = Type::kGauge;
    entry.labels = desc.labels;
    entry.gauges = std::make_unique<GaugeFamily>(std::move(desc));
  }
  return {entry.gauges.get(), std::nullopt};
}

Registration<HistogramFamily> Registry::AddHistogram(Desc desc, std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  if (auto error = check(desc, Type::kHistogram, true)) return {nullptr, error};
  // An empty list starts out as false. Infinite bounds are refused too, as Histogram adds its own
  // slot past the last bound.
  bool increasing = !bounds.empty();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) increasing = false;
  }
  if (!increasing) {
    return {nullptr, Error{ErrorKind::kInvalidBuckets, "invalid buckets of " + desc.name}};
  }
  Entry& entry = entries_[desc.name];
  if (entry.histograms) {
    if (entry.histograms->Bounds() != bounds) {
      return {nullptr, Error{ErrorKind::kConflict,
                             "metric " + desc.name + " is already registered with other buckets"}};
    }
    return {entry.histograms.get(), std::nullopt};
  }
  entry.type = Type::kHistogram;
  entry.labels = desc.labels;
  entry.histograms = std::make_unique<HistogramFamily>(std::move(desc), std::move(bounds));
  return {entry.histograms.get(), std::nullopt};
}

std::optional<Error> Registry::AddCallback(Desc desc, Type type, Callback callback) {
  std::lock_guard lock(mutex_);
  // A callback reports one number per sample, which cannot carry buckets.
  if (type == Type::kHistogram) {
    return Error{ErrorKind::kConflict, "callback family " + desc.name + " must count or gauge"};
  }
  if (auto error = check(desc, type, false)) return error;
  // Needed besides check, which lets a family of the same kind and labels through; a callback
  // never joins an existing family.
  if (entries_.count(desc.name)) {
    return Error{ErrorKind::kConflict, "metric " + desc.name + " is already registered"};
  }
  Entry& entry = entries_[desc.name];
  entry.type = type;
  entry.labels = desc.labels;
  entry.callback = std::move(callback);
  entry.desc = std::move(desc);
  return std::nullopt;
}

std::vector<FamilySnapshot> Registry::Collect() const {
  // Held during callbacks as well, so a callback must not register with or collect from this
  // registry, and a slow one delays registrations.
  std::lock_guard lock(mutex_);
  std::vector<FamilySnapshot> result;
  result.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) {
    FamilySnapshot snapshot;
    snapshot.type = entry.type;
    if (entry.callback) {
      snapshot.desc = entry.desc;
      // Samples are kept as reported; omit_zero has no effect on callback families.
      entry.callback(snapshot.samples);
    } else if (entry.counters) {
      snapshot.desc = entry.counters->GetDesc();
      const bool omit = snapshot.desc.omit_zero;
      entry.counters->ForEach([&](const std::vector<std::string>& labels, const Counter& cell) {
        std::uint64_t value = cell.Value();
        if (value != 0 || !omit) snapshot.samples.push_back({labels, static_cast<double>(value)});
      });
    } else if (entry.gauges) {
      snapshot.desc = entry.gauges->GetDesc();
      const bool omit = snapshot.desc.omit_zero;
      entry.gauges->ForEach([&](const std::vector<std::string>& labels, const Gauge& cell) {
        std::int64_t value = cell.Value();
        if (value != 0 || !omit) snapshot.samples.push_back({labels, static_cast<double>(value)});
      });
    } else {
      snapshot.desc = entry.histograms->GetDesc();
      const bool omit = snapshot.desc.omit_zero;
      entry.histograms->ForEach([&](const std::vector<std::string>& labels, const Histogram& cell) {
        Histogram::Snapshot values = cell.Read();
        // Tests the count, not the sum, so observations that add up to 0 still show.
        if (values.cumulative.back() == 0 && omit) return;
        snapshot.histograms.push_back({labels, cell.Bounds(), std::move(values)});
      });
    }
    result.push_back(std::move(snapshot));
  }
  return result;
}

Registry& DefaultRegistry() {
  // Leaked on purpose of lifetime: references to its families stay usable in threads and static
  // destructors at exit.
  static Registry* registry = new Registry();
  return *registry;
}

CounterFamily& MustCounter(Registry& registry, Desc desc) {
  return OrDie(registry.AddCounter(std::move(desc)));
}

GaugeFamily& MustGauge(Registry& registry, Desc desc) {
  return OrDie(registry.AddGauge(std::move(desc)));
}

HistogramFamily& MustHistogram(Registry& registry, Desc desc, std::vector<double> bounds) {
  return OrDie(registry.AddHistogram(std::move(desc), std::move(bounds)));
}

void MustCallback(Registry& registry, Desc desc, Type type, Callback callback) {
  if (auto error = registry.AddCallback(std::move(desc), type, std::move(callback))) {
    std::cerr << "metrics: " << error->message << std::endl;
    std::abort();
  }
}

// For 1, 2, 8 this gives {1, 2, 4, 8}. The small tolerance keeps the last bound when repeated
// multiplication lands just above it. A positive first needs a factor above 1, or the loop does
// not end; a first above last gives an empty list, which AddHistogram refuses.
std::vector<double> ExponentialBounds(double first, double factor, double last) {
  std::vector<double> bounds;
  for (double bound = first; bound <= last * (1 + 1e-9); bound *= factor) bounds.push_back(bound);
  return bounds;
}

}  // namespace platform::metrics
