// Start-up wiring of the background scrub (options scrub-mbps, scrub-pause):
// its metrics always, its thread only with a rate above 0.
#pragma once

#include "common/utils/flag/flag.h"

namespace registrymain {

extern flag::Setting<double> scrub_mbps;
extern flag::Setting<flag::Duration> scrub_pause;

void RegisterScrubOptions(flag::FlagSet& set);

// Call once, after the options are parsed and the store is set; the
// scrubber lives as long as the process.
void WireScrub();

}  // namespace registrymain
