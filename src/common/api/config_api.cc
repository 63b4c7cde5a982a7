/*
 * Serves the configuration routes from the settings handed over at construction. The
 * authentication and feature handlers wrap their data in the standard envelope. The discovery
 * handler works in steps: it derives the document's URL from the configured provider, fetches the
 * document, follows its jwks_uri to the key set, and returns both in one object without the
 * envelope. Each step can end the request with its own error reply, so the success status is
 * written last.
 */
#include "common/api/config_api.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/url.hpp>
#include <vector>

#include "common/api/api.h"
#include "platform/json/json.h"

namespace api {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Sends bare text rather than the envelope. The discovery handler uses it for most of its
// failures.
void Fail(ResponseWriter& w, int status, const std::string& text) {
  w.WriteHeader(status);
  if (!text.empty()) w.Write(text);
}

// A fetched body decoded as one JSON object.
bool FetchObject(const Fetcher& fetch, const std::string& url, boost::json::value& object,
                 std::string& why) {
  // Only a transport failure sets error. The status code is not looked at, so a 500 reply whose
  // body is a JSON object counts as fetched.
  FetchResult reply = fetch(url);
  if (reply.error) {
    why = *reply.error;
    return false;
  }
  boost::system::error_code error;
  object = boost::json::parse(reply.body, error);
  if (error) {
    why = error.message();
    return false;
  }
  if (!object.is_object()) {
    why = "the reply from " + url + " is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace

ConfigInterface::ConfigInterface(ConfigSettings settings) : settings_(std::move(settings)) {}

ConfigInterface NewConfigInterface(ConfigSettings settings) {
  return ConfigInterface(std::move(settings));
}

void ConfigInterface::RegisterRoutes(platform::router::Router& configRouter) const {
  // The handlers capture this, so the ConfigInterface that registers them must stay alive, at the
  // same address, for as long as the router can call them.
  auto bind = [this](auto method) {
    return [this, method](ResponseWriter& w, Request& r) { (this->*method)(w, r); };
  };
  configRouter.HandleFunc("/v1/auth", bind(&ConfigInterface::GetAuthConfig)).Methods({"GET"});
  configRouter.HandleFunc("/v1/auth", HandleOptions).Methods({"OPTIONS"});
  configRouter.HandleFunc("/v1/features", bind(&ConfigInterface::getFeatures)).Methods({"GET"});
  configRouter.HandleFunc("/v1/features", HandleOptions).Methods({"OPTIONS"});
  configRouter.HandleFunc("/v1/oidc/discovery", bind(&ConfigInterface::getOidcDiscovery))
      .Methods({"GET"});
  configRouter.HandleFunc("/v1/oidc/discovery", HandleOptions).Methods({"OPTIONS"});
}

void ConfigInterface::GetAuthConfig(ResponseWriter& w, Request&) const {
  // The method map is written in byte order of its keys, as maps are; each
  // method's settings are a record and keep their fields' own order.
  boost::json::object body;
  if (settings_.auth_config) {
    // Sorts pointers to the entries, which leaves the shared settings object untouched. The JSON
    // object keeps insertion order, so adding the methods in sorted order fixes the order of the
    // output.
    std::vector<const boost::json::key_value_pair*> methods;
    for (const auto& method : *settings_.auth_config) methods.push_back(&method);
    std::sort(methods.begin(), methods.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* method : methods) body.emplace(method->key(), method->value());
  }
  WriteResponse(w, StandardResponse{"OK", "", boost::json::value(std::move(body))}, 200);
}

void ConfigInterface::getFeatures(ResponseWriter& w, Request&) const {
  // std::map keeps the names sorted for both the log line and the reply. Without a feature source
  // the map stays empty and the reply carries an empty object.
  std::map<std::string, bool> flags;
  if (settings_.features) flags = settings_.features->GetFlags();
  std::string listed;
  for (const auto& [name, on] : flags) {
    listed += (listed.empty() ? "" : " ") + name + ":" + (on ? "true" : "false");
  }
  LOG(INFO) << "features: map[" << listed << "]";
  boost::json::object body{{"features", platform::json::ObjectFromMap(flags)}};
  WriteResponse(w, StandardResponse{"OK", "", boost::json::value(std::move(body))}, 200);
}

void ConfigInterface::getOidcDiscovery(ResponseWriter& w, Request&) const {
  // Each lookup yields null when the one before it found nothing or a value of the wrong type, so
  // every such case ends in the single 404 below.
  const boost::json::value* oidc =
      settings_.auth_config ? settings_.auth_config->if_contains("oidc") : nullptr;
  const boost::json::value* provider =
      oidc && oidc->is_object() ? oidc->as_object().if_contains("provider_url") : nullptr;
  if (provider == nullptr || !provider->is_string()) {
    Fail(w, 404, "not found");
    return;
  }
  auto parsed = boost::urls::parse_uri_reference(std::string_view(provider->as_string()));
  if (!parsed) {
    Fail(w, 500,
         "parse \"" + std::string(provider->as_string()) + "\": " + parsed.error().message());
    return;
  }
  boost::urls::url url = *parsed;
  std::string path(url.encoded_path());
  // Drops one trailing slash to avoid a double one: "/realm/" and "/realm" both become
  // "/realm/.well-known/openid-configuration".
  if (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path(path + "/.well-known/openid-configuration");

  std::string why;
  boost::json::value doc;
  // The check for an empty fetcher comes first, because calling an empty std::function throws. The
  // same test then picks the error text, since why is set only by a fetch that ran.
  if (!settings_.discovery_fetch ||
      !FetchObject(settings_.discovery_fetch, std::string(url.buffer()), doc, why)) {
    Fail(w, 500, settings_.discovery_fetch ? why : "no HTTP client");
    return;
  }
  const boost::json::value* jwks_uri = doc.as_object().if_contains("jwks_uri");
  // A document without the key is an error with an empty body. A key that is present but not a
  // string is accepted, and jwks then stays null.
  if (jwks_uri == nullptr) {
    LOG(ERROR) << "missing jwks from oidc discovery";
    w.WriteHeader(500);
    return;
  }
  boost::json::value jwks = nullptr;
  if (jwks_uri->is_string()) {
    if (!settings_.keys_fetch ||
        !FetchObject(settings_.keys_fetch, std::string(jwks_uri->as_string()), jwks, why)) {
      Fail(w, 500, settings_.keys_fetch ? why : "no HTTP client");
      return;
    }
  }
  boost::json::object reply{{"doc", platform::json::SortKeys(doc)},
                            {"jwks", platform::json::SortKeys(jwks)}};
  std::string text;
  // Rendered before the 200 is written, so an unwritable value can still be answered with 500.
  try {
    text = platform::json::WriteLine(reply);
  } catch (const platform::json::UnsupportedValueError& error) {
    Fail(w, 500, error.what());
    return;
  }
  w.WriteHeader(200);
  w.Write(text);
}

}  // namespace api
