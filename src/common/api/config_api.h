// The configuration API under "/config": what a client needs to know before
// it authenticates (the enabled authentication methods, the product
// features, the identity provider's discovery document and key set). Never
// behind authentication.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <string>

#include "common/api/http_fetch.h"
#include "common/featureFlags/feature_flags.h"
#include "platform/http/http.h"
#include "platform/router/router.h"

namespace api {

using Fetcher = std::function<FetchResult(const std::string& url)>;

struct ConfigSettings {
  // The published authentication settings, keyed by method ("superuser",
  // "oidc"); filled during start-up and read on every request. Methods are
  // published in byte order of their keys, each method's record with its
  // fields in the order the record holds them.
  const boost::json::object* auth_config = nullptr;
  const featureFlags::FeatureFlags* features = nullptr;
  // GET of the provider's discovery document, and of its key set.
  Fetcher discovery_fetch;
  Fetcher keys_fetch;
};

class ConfigInterface {
 public:
  // The objects the settings point to must outlive the registered routes.
  explicit ConfigInterface(ConfigSettings settings);

  // Registers the routes (unnamed) on the "/config" sub-router.
  void RegisterRoutes(platform::router::Router& configRouter) const;

  void GetAuthConfig(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void getFeatures(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void getOidcDiscovery(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  ConfigSettings settings_;
};

ConfigInterface NewConfigInterface(ConfigSettings settings);

}  // namespace api
