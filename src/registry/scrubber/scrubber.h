// The background scrub: every stored file read again at a bounded rate and
// compared with its recorded digest, so damage on disk (bit rot, a replica
// healed from the wrong brick) is found before a reader finds it. Each
// mismatch is logged at error level and counted.
//
// On a store shared by several hosts one host scrubs at a time: the one
// holding an exclusive flock on basePath/.registry_digests/.scrub_lock,
// which it keeps through its passes and pauses until it stops (another host
// then takes over within `retry`). The pass itself only reads.
//
// Metrics (always registered, so they read 0 while no pass has run):
//   <prefix>_scrub_bytes_verified_total                counter
//   <prefix>_scrub_mismatches_total                    counter
//   <prefix>_scrub_last_complete_pass_timestamp_seconds gauge (unix seconds; 0 before the first)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/metrics/metrics.h"

namespace scrubber {

struct ScrubSettings {
  // The rate limit in bytes per second; 0 (the default) scrubs nothing.
  double bytes_per_second = 0;
  // From the end of one pass to the start of the next.
  std::chrono::nanoseconds pause = std::chrono::hours(24);
  // How often a host without the scrub lock tries to take it.
  std::chrono::nanoseconds retry = std::chrono::minutes(1);
  std::string metrics_prefix = "kivo";
};

class Scrubber {
 public:
  // Registers the metrics in `registry`, which must outlive this object.
  Scrubber(ScrubSettings settings, platform::metrics::Registry& registry);
  // Stops (Stop).
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  // Starts the scrubbing thread when the rate is above 0. Call once.
  void Start();
  // Ends the thread within one piece read (1 MiB) and returns when it has
  // ended; a pass cut short counts as no complete pass. Idempotent.
  void Stop();

  // Complete passes of this object so far (tests wait on it).
  std::int64_t CompletePasses() const;

 private:
  void run();
  // One pass over the store; false when it was stopped.
  bool pass();
  // Waits `period` unless stopped first; false once stopping.
  bool wait(std::chrono::nanoseconds period);
  // Waits until `bytes` fit the rate since `since`; false once stopping.
  bool pace(std::int64_t bytes, std::chrono::steady_clock::time_point since);

  const ScrubSettings settings_;
  platform::metrics::Counter& bytes_verified_;
  platform::metrics::Counter& mismatches_;
  platform::metrics::Gauge& last_pass_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::int64_t passes_ = 0;
  std::thread thread_;
};

}  // namespace scrubber
