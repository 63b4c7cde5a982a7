// The OpenID Connect method: an ID token from the configured identity
// provider, as a bearer token or in the cookie "id_token". The provider is
// found by discovery from its issuer URL; its key set is fetched through the
// outbound client factory (so ca-cert, skip-tls-verification and the 15 s
// limit apply) and kept parsed in an atomically swapped snapshot, so
// verification takes no lock. A token naming a key id the snapshot lacks
// makes one refetch of the key set, at most once per refetch interval, which
// is how a provider's key rotation is picked up. Only one refetch runs at a
// time: tokens with unknown key ids that arrive meanwhile are refused at
// once rather than waiting for it.
//
// Each request thread remembers the last token it accepted (a client keeps
// its connection and sends the same token again): while the key set is the
// one it was verified with and it has not expired, it is accepted without
// verifying again.
//
// A token is accepted when its signature verifies under a published key
// with an asymmetric algorithm (RS*, PS*, ES*; never "none" or HS*), its
// issuer is the provider's, its audience contains the client id and it has
// not expired.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/auth/authentication/authenticator/authenticator.h"
#include "common/utils/result.h"
#include "platform/jwt/jwt.h"

namespace openIdConnect {

struct OpenIDConnectConfig {
  std::string ProviderUrl;    // "provider_url"
  std::string ClientID;       // "client_id"
  std::string UserNameClaim;  // "user_name_field", left out when empty
  std::string GroupsClaim;    // "groups_field", left out when empty
  std::string DisplayName;    // "display_name"
};

// The external form published by the configuration API.
boost::json::value ToJson(const OpenIDConnectConfig& config);

// Fetches the body of a URL with a 2xx status, or an error text.
using Fetcher = std::function<utils::Result<std::string, std::string>(const std::string& url)>;
// Through http_clients::GetDefaultClient().
Fetcher DefaultFetcher();

struct Options {
  Fetcher fetch;  // empty: DefaultFetcher()
  // Least time between two fetches of the key set caused by unknown key ids.
  std::chrono::milliseconds refetchInterval{10000};
  // Seconds since the epoch; empty: the system clock.
  std::function<std::int64_t()> now;
};

class Authenticator : public authenticator::Authenticator {
 public:
  authenticator::Outcome Authenticate(const platform::http::Request& request) const override;
  std::string GetName() const override { return "OpenID"; }

  // The principal from verified claims: name and groups by the claim keys.
  utils::Result<auth::User, std::string> mapClaimsToUser(const boost::json::object& claims) const;
  // Verifies a compact ID token; its claims on success.
  utils::Result<boost::json::object, std::string> Verify(const std::string& token) const;

  const std::string& Issuer() const { return issuerURL_; }
  const std::string& UserNameClaimKey() const { return userNameClaimKey_; }
  const std::string& GroupsClaimKey() const { return groupsClaimKey_; }

 private:
  friend utils::Result<std::shared_ptr<Authenticator>, std::string> NewAuthenticator(
      const OpenIDConnectConfig& config, Options options);
  Authenticator() = default;
  // Fetches and parses the key set; installs it on success. Call with
  // `refetch_` held.
  std::optional<std::string> fetchKeys() const;
  // Refetches unless one happened within the interval (or since `seen`) or
  // another thread is refetching right now (then returns at once).
  void refetchKeys(std::uint64_t seen) const;

  // Tells instances apart in the per-thread cache of the last token.
  std::uint64_t instance_ = 0;
  std::string issuerURL_;
  std::string clientId_;
  std::string userNameClaimKey_;
  std::string groupsClaimKey_;
  std::string jwksURL_;
  Options options_;

  // The current key set, read with one atomic load. Every set ever
  // installed stays alive in `keySets_` (a new one is made only when the
  // provider's document changes, so they are few), which is what lets
  // readers use the pointer without a lock or a reference count.
  mutable std::atomic<const platform::jwt::KeySet*> keys_{nullptr};
  mutable std::atomic<std::uint64_t> keysGeneration_{0};
  mutable std::mutex refetch_;  // fetches; taken only off the hot path
  mutable std::vector<std::unique_ptr<const platform::jwt::KeySet>> keySets_;
  mutable std::string keySetDocument_;
  mutable std::chrono::steady_clock::time_point lastFetch_{};
};

// Discovery: fetches ProviderUrl + "/.well-known/openid-configuration", whose
// issuer must equal ProviderUrl, then the key set. Errors: "Missing Provider
// URL", "Missing Client ID", a failed or mismatching discovery (logged).
utils::Result<std::shared_ptr<Authenticator>, std::string> NewAuthenticator(
    const OpenIDConnectConfig& config, Options options = {});

}  // namespace openIdConnect
