/*
 * Declares the two options of the background scrub and, once they are parsed, builds one scrubber
 * from their values and starts it.
 */
#include "registry/registrymain/scrub_wiring.h"

#include "platform/metrics/metrics.h"
#include "registry/scrubber/scrubber.h"

namespace registrymain {

flag::Setting<double> scrub_mbps;
flag::Setting<flag::Duration> scrub_pause;

void RegisterScrubOptions(flag::FlagSet& set) {
  set.Float64Var(&scrub_mbps, "scrub-mbps", 0,
                 "Read every stored file again in the background at this many MB/s (10^6 "
                 "bytes) and compare it with its digest; one host of a shared store scrubs at a "
                 "time; 0: no background scrub");
  set.DurationVar(&scrub_pause, "scrub-pause", std::chrono::hours(24),
                  "Time from the end of one background scrub pass to the start of the next");
}

void WireScrub() {
  scrubber::ScrubSettings settings;
  // Megabytes here are 10^6 bytes: an option value of 2.5 gives 2500000 bytes per second.
  settings.bytes_per_second = scrub_mbps.Get() * 1e6;
  settings.pause = scrub_pause.Get();
  // Allocated once and never deleted, so no static destructor ends it while its thread may run.
  static auto* scrub = new scrubber::Scrubber(settings, platform::metrics::DefaultRegistry());
  scrub->Start();
}

}  // namespace registrymain
