/*
 * Plays an identity provider for tests: a loopback TLS server passes its requests to Serve, which
 * answers with a discovery document or the published key set. Setters and Serve share one mutex,
 * so tests can change keys, issuer or delay while requests run. Claims builds token contents that
 * match the real issuer URL.
 */
#include "common/auth/authentication/authenticators/openIdConnect/testing/test_idp.h"

#include <chrono>
#include <thread>

namespace openIdConnect::testing {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// server_ is the last member, so it is built after the mutex and reply state its callback uses,
// and destroyed before them.
TestIdp::TestIdp(const tls_helper::testing::Issued& identity)
    : server_(identity,
              [this](const tls_helper::testing::TestRequestSeen& seen) { return Serve(seen); }) {}

std::string TestIdp::Issuer() const { return server_.Url() + "/realm"; }

void TestIdp::Publish(const std::vector<const platform::jwt::testing::SigningKey*>& keys) {
  std::string json = platform::jwt::testing::KeySetJson(keys);
  std::lock_guard lock(mutex_);
  key_set_ = std::move(json);
}

void TestIdp::ClaimIssuer(std::string issuer) {
  std::lock_guard lock(mutex_);
  claimed_issuer_ = std::move(issuer);
}

boost::json::object TestIdp::Claims(const std::string& client_id, const std::string& name,
                                    boost::json::array groups) const {
  std::int64_t now = NowSeconds();
  return boost::json::object{{"iss", Issuer()},  {"aud", client_id}, {"sub", "id-" + name},
                             {"name", name},     {"groups", groups}, {"iat", now},
                             {"exp", now + 3600}};
}

void TestIdp::DelayKeys(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  keys_delay_ = delay;
}

tls_helper::testing::TestReply TestIdp::Serve(const tls_helper::testing::TestRequestSeen& seen) {
  std::unique_lock lock(mutex_);
  if (seen.target == "/realm/.well-known/openid-configuration") {
    boost::json::object document{
        {"issuer", claimed_issuer_.empty() ? Issuer() : claimed_issuer_},
        {"jwks_uri", Issuer() + "/keys"},
        {"authorization_endpoint", Issuer() + "/auth"},
        {"id_token_signing_alg_values_supported", {"RS256", "PS256", "ES256", "ES384"}}};
    return {200, boost::json::serialize(document)};
  }
  if (seen.target == "/realm/keys") {
    // Counted before the delay, so a fetch that is still waiting already shows in KeyFetches.
    ++key_fetches_;
    // Key set and delay are copied under the lock, which is then dropped: sleeping with it held
    // would block the setters and other requests.
    std::string key_set = key_set_;
    std::chrono::milliseconds delay = keys_delay_;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    return {200, std::move(key_set)};
  }
  return {404, "{}"};
}

}  // namespace openIdConnect::testing
