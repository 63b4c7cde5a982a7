// Test-only: signing keys made on the fly, their public JWKs, and tokens
// signed with them (or deliberately not, for the refusal cases).
#pragma once

#include <openssl/types.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

namespace platform::jwt::testing {

class SigningKey {
 public:
  static SigningKey Rsa(std::string kid, int bits = 2048);
  // crv: "P-256", "P-384", "P-521".
  static SigningKey Ec(std::string kid, std::string crv);

  // The public key as a JWK ({"kty","kid","use":"sig",…}).
  boost::json::object PublicJwk() const;
  // A compact token: header {"alg","typ":"JWT"[,"kid"]} and `claims`, signed
  // with `alg` (RS*, PS*, ES*).
  std::string Sign(const std::string& alg, const boost::json::object& claims,
                   bool with_kid = true) const;

  std::string kid;
  std::string crv;
  std::shared_ptr<EVP_PKEY> key;
};

// {"keys":[…]} of the keys' public JWKs.
std::string KeySetJson(const std::vector<const SigningKey*>& keys);
// A token with header {"alg":"none"} and an empty signature.
std::string UnsignedToken(const boost::json::object& claims);
// A token signed with HMAC (alg "HS256") over `secret`.
std::string HmacToken(const std::string& secret, const std::string& kid,
                      const boost::json::object& claims);

}  // namespace platform::jwt::testing
