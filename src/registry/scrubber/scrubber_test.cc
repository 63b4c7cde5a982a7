#include "registry/scrubber/scrubber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/digest/sha256.h"
#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace scrubber {
namespace {

using namespace std::chrono_literals;
using platform::digest::Sha256Of;
using storage_driver::testing::TempStore;

// The value of an unlabelled family in a scrape of `registry`; -1 when absent.
double Value(const platform::metrics::Registry& registry, const std::string& name) {
  for (const auto& family : registry.Collect()) {
    if (family.desc.name == name && !family.samples.empty()) return family.samples[0].value;
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An image stored as a push leaves it, its record written from `recorded`.
void StoredImage(const TempStore& store, const std::string& name, const std::string& content,
                 const std::string& recorded) {
  store.Write("images_dir/" + name, content);
  ASSERT_FALSE(storage_driver::WriteSharedDigest("images_dir", name, Sha256Of(recorded)));
}

TEST(ScrubberTest, APassFindsTheDamagedFileAndCountsWhatItRead) {
  TempStore store;
  StoredImage(store, "good.img", std::string(3 << 20, 'g'), std::string(3 << 20, 'g'));
  StoredImage(store, "rotten.img", "rotten", "intact");
  platform::metrics::Registry registry;
  Scrubber scrubber({.bytes_per_second = 1e12, .pause = 1h}, registry);
  EXPECT_EQ(Value(registry, "kivo_scrub_last_complete_pass_timestamp_seconds"), 0);
  EXPECT_EQ(Value(registry, "kivo_scrub_mismatches_total"), 0);
  scrubber.Start();
  ASSERT_TRUE(WaitFor([&] { return scrubber.CompletePasses() == 1; }));
  EXPECT_EQ(Value(registry, "kivo_scrub_mismatches_total"), 1);
  EXPECT_EQ(Value(registry, "kivo_scrub_bytes_verified_total"), (3 << 20) + 6);
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  EXPECT_NEAR(Value(registry, "kivo_scrub_last_complete_pass_timestamp_seconds"), now, 60);
}

TEST(ScrubberTest, OffByDefault) {
  TempStore store;
  StoredImage(store, "a.img", "a", "a");
  platform::metrics::Registry registry;
  Scrubber scrubber({}, registry);
  scrubber.Start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Value(registry, "kivo_scrub_bytes_verified_total"), 0);
  EXPECT_FALSE(store.Exists(std::string(storage_driver::kDigestsDir) + "/.scrub_lock"));
}

// The rate holds a pass back, a stop cuts it short at once (no complete
// pass), and meanwhile a second scrubber on the store waits for the lock; it
// takes over once the first has stopped.
TEST(ScrubberTest, PacedOneAtATimeAndStoppedPromptly) {
  TempStore store;
  StoredImage(store, "big.img", std::string(8 << 20, 'b'), std::string(8 << 20, 'b'));
  platform::metrics::Registry first_metrics, second_metrics;
  Scrubber first({.bytes_per_second = 2e6, .pause = 1h, .retry = 20ms}, first_metrics);
  first.Start();
  ASSERT_TRUE(WaitFor([&] { return Value(first_metrics, "kivo_scrub_bytes_verified_total") > 0; }));
  Scrubber second({.bytes_per_second = 1e12, .pause = 1h, .retry = 20ms}, second_metrics);
  second.Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Value(second_metrics, "kivo_scrub_bytes_verified_total"), 0);
  // 2 MB/s: about 1 MB in the first half second, far from the 8 MiB.
  EXPECT_LT(Value(first_metrics, "kivo_scrub_bytes_verified_total"), 4 << 20);
  const auto stop = std::chrono::steady_clock::now();
  first.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  EXPECT_EQ(first.CompletePasses(), 0);
  EXPECT_EQ(Value(first_metrics, "kivo_scrub_last_complete_pass_timestamp_seconds"), 0);
  ASSERT_TRUE(WaitFor([&] { return second.CompletePasses() == 1; }));
  EXPECT_EQ(Value(second_metrics, "kivo_scrub_mismatches_total"), 0);
}

}  // namespace
}  // namespace scrubber
