/*
 * Keeps flags in a map keyed by exact, case-sensitive name, so "basicAuth" and
 * "basic-authentication" are two separate entries.
 */
#include "common/featureFlags/feature_flags.h"

namespace featureFlags {

bool FeatureFlags::IsEnabled(const std::string& feature) const {
  auto found = flags_.find(feature);
  return found != flags_.end() && found->second;
}

void FeatureFlags::Enable(const std::string& feature) { flags_[feature] = true; }

// Stores false rather than erasing, so the name stays visible through GetFlags although IsEnabled
// answers as it does for an absent one.
void FeatureFlags::Disable(const std::string& feature) { flags_[feature] = false; }

void FeatureFlags::Set(std::map<std::string, bool> flags) { flags_ = std::move(flags); }

FeatureFlags NewFeatureFlags() { return FeatureFlags(); }

FeatureFlags NewServerFeatureFlags() {
  FeatureFlags flags;
  for (const char* feature :
       {"priority", "basicAuth", "nodeUpgrade", "basic-authentication", "authentication",
        "eventLogging", "groups", "registry-dynamic-config"}) {
    flags.Enable(feature);
  }
  return flags;
}

}  // namespace featureFlags
