// Test-only identity provider over TLS on loopback: discovery document and
// key set, with keys made in the test (publishable and rotatable at any
// time), and ID tokens signed with them.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/jwt/testing/token_maker.h"
#include "tls_helper/testing/tls_test_server.h"

namespace openIdConnect::testing {

class TestIdp {
 public:
  explicit TestIdp(const tls_helper::testing::Issued& identity);
  // "https://127.0.0.1:PORT/realm" (the issuer and provider URL).
  std::string Issuer() const;
  // Publishes these keys as the key set.
  void Publish(const std::vector<const platform::jwt::testing::SigningKey*>& keys);
  // The discovery document names this issuer instead of the real one.
  void ClaimIssuer(std::string issuer);
  // Key-set requests answer only after `delay` (counted when they arrive).
  void DelayKeys(std::chrono::milliseconds delay);
  int KeyFetches() const { return key_fetches_.load(); }

  // Claims of a good token for `client_id`: iss, aud, sub, name, groups, iat,
  // exp (an hour ahead).
  boost::json::object Claims(const std::string& client_id, const std::string& name = "ann",
                             boost::json::array groups = {"ops"}) const;

 private:
  tls_helper::testing::TestReply Serve(const tls_helper::testing::TestRequestSeen& seen);

  mutable std::mutex mutex_;
  std::string key_set_ = R"({"keys":[]})";
  std::string claimed_issuer_;
  std::chrono::milliseconds keys_delay_{0};
  std::atomic<int> key_fetches_{0};
  tls_helper::testing::TlsTestServer server_;
};

std::int64_t NowSeconds();

}  // namespace openIdConnect::testing
