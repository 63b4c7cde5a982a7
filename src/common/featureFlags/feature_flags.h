// Named product features that clients ask about before they authenticate.
// The server's set is made at start and only read afterwards.
#pragma once

#include <map>
#include <string>

namespace featureFlags {

class FeatureFlags {
 public:
  // The flag's value; false when absent.
  bool IsEnabled(const std::string& feature) const;
  void Enable(const std::string& feature);
  void Disable(const std::string& feature);
  // Replaces the whole map.
  void Set(std::map<std::string, bool> flags);
  const std::map<std::string, bool>& GetFlags() const { return flags_; }

 private:
  std::map<std::string, bool> flags_;
};

FeatureFlags NewFeatureFlags();

// The server's features, all enabled: "priority", "basicAuth",
// "nodeUpgrade", "basic-authentication", "authentication", "eventLogging",
// "groups", "registry-dynamic-config".
FeatureFlags NewServerFeatureFlags();

}  // namespace featureFlags
