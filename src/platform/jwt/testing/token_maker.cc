/*
 * Generates RSA and EC keys with OpenSSL and turns them into the JSON and compact tokens that the
 * tests feed to the parsers. A SigningKey holds the private key; PublicJwk exports its public
 * numbers, and Sign joins the encoded header and claims with a dot, signs exactly those bytes and
 * appends the signature. An empty crv marks an RSA key throughout. UnsignedToken and HmacToken
 * build the tokens that must be refused and need no SigningKey.
 */
#include "platform/jwt/testing/token_maker.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "platform/base64/base64.h"

namespace platform::jwt::testing {
namespace {

using base64::EncodeUrl;

// Returns a number of the key as big-endian bytes, zero-filled on the left up to pad_to; with 0 it
// has no leading zeros. OpenSSL allocates the BIGNUM because bn starts as null, so it is freed
// here.
std::string BnParam(EVP_PKEY* key, const char* name, std::size_t pad_to = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key parameter");
  std::size_t size = std::max<std::size_t>(pad_to, BN_num_bytes(bn));
  std::string out(size, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  BN_free(bn);
  return out;
}

// Bytes of one coordinate, the curve's bits rounded up: 521 bits need 66 bytes. The same size
// serves for r and s of a signature.
std::size_t CoordinateSize(const std::string& crv) {
  return crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
}

std::string Encode(const boost::json::object& object) {
  return EncodeUrl(boost::json::serialize(object));
}

// Goes by the ending alone, so RS384, PS384 and ES384 share SHA-384.
const EVP_MD* Digest(const std::string& alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

SigningKey SigningKey::Rsa(std::string kid, int bits) {
  SigningKey out;
  out.kid = std::move(kid);
  // The key size is a variadic argument that OpenSSL reads as size_t, so the cast from int is
  // required.
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)),
                EVP_PKEY_free);
  if (!out.key) throw std::runtime_error("RSA key generation failed");
  return out;
}

SigningKey SigningKey::Ec(std::string kid, std::string crv) {
  SigningKey out;
  out.kid = std::move(kid);
  out.crv = crv;
  const char* group = crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : "secp521r1";
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group), EVP_PKEY_free);
  if (!out.key) throw std::runtime_error("EC key generation failed");
  return out;
}

boost::json::object SigningKey::PublicJwk() const {
  boost::json::object jwk;
  jwk["kid"] = kid;
  jwk["use"] = "sig";
  if (crv.empty()) {
    jwk["kty"] = "RSA";
    // Both go out in their shortest form: an exponent of 65537 is the bytes 01 00 01, encoded as
    // "AQAB".
    jwk["n"] = EncodeUrl(BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
    jwk["e"] = EncodeUrl(BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E));
  } else {
    jwk["kty"] = "EC";
    jwk["crv"] = crv;
    // JWK coordinates have a fixed width. Without the padding, a coordinate whose top byte is
    // zero, about one in 256, would come out too short.
    jwk["x"] = EncodeUrl(BnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, CoordinateSize(crv)));
    jwk["y"] = EncodeUrl(BnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, CoordinateSize(crv)));
  }
  return jwk;
}

std::string SigningKey::Sign(const std::string& alg, const boost::json::object& claims,
                             bool with_kid) const {
  boost::json::object header{{"alg", alg}, {"typ", "JWT"}};
  if (with_kid) header["kid"] = kid;
  std::string input = Encode(header) + "." + Encode(claims);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is released with it. It exists only after this call, so the PSS
  // settings must follow it and precede signing.
  EVP_DigestSignInit(md, &pctx, Digest(alg), nullptr, key.get());
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // The salt is as long as the digest, 32 bytes for PS256, as JWS prescribes.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t length = 0;
  // With no buffer this only reports the largest possible length. The second call sets the real
  // one, which can be smaller for ECDSA, hence the resize.
  EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(length);
  EVP_MD_CTX_free(md);
  // OpenSSL returns ECDSA signatures as DER, while JWS wants r and s side by side at fixed width:
  // 64 bytes for ES256, 132 for ES512.
  if (alg.starts_with("ES")) {
    const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    std::size_t size = CoordinateSize(crv);
    std::string raw(2 * size, '\0');
    // r and s are borrowed from sig, so it is freed only after both are copied.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()),
                 static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data() + size),
                 static_cast<int>(size));
    ECDSA_SIG_free(sig);
    signature = raw;
  }
  return input + "." + EncodeUrl(signature);
}

std::string KeySetJson(const std::vector<const SigningKey*>& keys) {
  boost::json::array array;
  for (const auto* key : keys) array.push_back(key->PublicJwk());
  return boost::json::serialize(boost::json::object{{"keys", array}});
}

std::string UnsignedToken(const boost::json::object& claims) {
  // The final dot keeps the token at three parts, the last one empty.
  return Encode(boost::json::object{{"alg", "none"}, {"typ", "JWT"}}) + "." + Encode(claims) + ".";
}

std::string HmacToken(const std::string& secret, const std::string& kid,
                      const boost::json::object& claims) {
  std::string input = Encode(boost::json::object{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", kid}}) +
                      "." + Encode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + EncodeUrl(std::string(reinterpret_cast<char*>(mac), length));
}

}  // namespace platform::jwt::testing
