// What the configuration API tells clients about the enabled authentication
// methods: one JSON value per method key ("superuser", "oidc").
//
// Filled during start-up, only read afterwards (by any number of request
// threads at once, without locks).
#pragma once

#include <boost/json.hpp>
#include <string_view>

namespace authentication {

class AuthConfig {
 public:
  // Sets (or replaces) the entry `key`.
  void Register(std::string_view key, boost::json::value config) {
    config_[key] = std::move(config);
  }
  // The live map of entries, keyed by method.
  const boost::json::object& GetConfig() const { return config_; }

 private:
  boost::json::object config_;
};

inline AuthConfig NewAuthConfig() { return AuthConfig(); }

}  // namespace authentication
