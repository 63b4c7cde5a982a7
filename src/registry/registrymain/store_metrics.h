// Figures of the template store for the metrics: templates and their bytes
// (from the list cache), complete versions, shared files and their bytes,
// free and total disk bytes. A scrape never reads the store: it reports the
// figures a background thread last gathered, and asks that thread for new
// ones when they are older than the refresh intervals (the first scrape
// sees zeros). Nothing is read while nobody scrapes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/metrics/metrics.h"

namespace registrymain {

struct StoreMetricsSettings {
  std::string prefix = "kivo";
  // Templates, their bytes and the disk figures (cheap: the list cache and
  // one statvfs).
  std::chrono::milliseconds quick_refresh = std::chrono::seconds(10);
  // Versions and shared files (a listing of every template and of the
  // shared directories).
  std::chrono::milliseconds walk_refresh = std::chrono::seconds(60);
};

class StoreMetrics {
 public:
  explicit StoreMetrics(StoreMetricsSettings settings = {});
  // Stops the background thread (waits for a gathering in progress).
  ~StoreMetrics();
  StoreMetrics(const StoreMetrics&) = delete;
  StoreMetrics& operator=(const StoreMetrics&) = delete;

  // Adds the store families to `registry`; this object must outlive its
  // scrapes.
  void Register(platform::metrics::Registry& registry);

  struct Figures {
    double templates = 0;
    double template_bytes = 0;
    double versions = 0;
    double images = 0;
    double image_bytes = 0;
    double state_files = 0;
    double state_file_bytes = 0;
    double disk_free = 0;
    double disk_total = 0;
  };
  // The last figures; wakes the gatherer when they are due.
  Figures Current();

 private:
  void run();
  void gatherQuick(Figures& figures);
  void gatherWalk(Figures& figures);

  const StoreMetricsSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Figures figures_;
  std::chrono::steady_clock::time_point quick_at_{};
  std::chrono::steady_clock::time_point walk_at_{};
  bool wanted_ = false;  // a scrape found the figures due
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace registrymain
