/*
 * Reads JSON Web Key sets and compact tokens and verifies token signatures with OpenSSL.
 * ParseKeySet turns usable entries into public keys, Parse splits and decodes a token, and
 * VerifySignature tests one token against one key. Choosing the key and judging the claims are
 * left to the caller, who must not rely on a parsed token before VerifySignature has accepted it.
 * The public functions that return an optional Error report success as an empty optional.
 */
#include "platform/jwt/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "platform/base64/base64.h"

namespace platform::jwt {
namespace {

// 2048 bytes. The cost of a verification grows with the modulus, so RsaKey refuses longer ones.
constexpr std::size_t kMaxRsaModulusBytes = 16384 / 8;

// The free function is a template argument, so the deleter carries no state and each alias is tied
// to the matching OpenSSL call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Takes ownership of key; copies of a Jwk then share one EVP_PKEY, freed with the last of them.
std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::optional<boost::json::value> ParseJson(std::string_view text) {
  boost::json::parse_options options;
  // Input nested deeper than 16 levels fails like a syntax error, which bounds the work spent on
  // it.
  options.max_depth = 16;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) return std::nullopt;
  return value;
}

// The text member `name`, or empty when absent or not a text.
std::string Text(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  // A member of the wrong type reads as absent, so a numeric alg in a token header becomes empty
  // and FindAlgorithm finds nothing for it.
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

std::optional<std::string> Base64UrlMember(const boost::json::object& object,
                                           std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return base64::DecodeUrl(value->get_string());
}

// Builds a public key from the collected parameters. The caller owns the result and wraps it with
// Share; null means OpenSSL refused a step.
EVP_PKEY* FromData(const char* type, OSSL_PARAM_BLD* builder) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return key;
}

std::shared_ptr<EVP_PKEY> RsaKey(const boost::json::object& jwk) {
  auto n = Base64UrlMember(jwk, "n");
  auto e = Base64UrlMember(jwk, "e");
  // The length limits come before the conversions, so the casts to int cannot overflow. The common
  // exponent 65537 takes 3 of the 8 bytes allowed.
  if (!n || !e || n->empty() || e->empty() || n->size() > kMaxRsaModulusBytes || e->size() > 8)
    return nullptr;
  // The builder refers to these numbers without copying them, so they have to live until FromData
  // has converted it.
  BignumPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                           static_cast<int>(n->size()), nullptr));
  BignumPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                           static_cast<int>(e->size()), nullptr));
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !builder ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return nullptr;
  }
  EVP_PKEY* key = FromData("RSA", builder.get());
  return key ? Share(key) : nullptr;
}

// OpenSSL's group name and the coordinate size of a JWK curve.
bool Curve(std::string_view crv, const char** group, std::size_t* size) {
  // Coordinates fill whole bytes, so P-521 needs 66: 521 bits are 65 bytes and one bit. For an
  // unknown curve the outputs stay untouched.
  if (crv == "P-256") {
    *group = "prime256v1";
    *size = 32;
  } else if (crv == "P-384") {
    *group = "secp384r1";
    *size = 48;
  } else if (crv == "P-521") {
    *group = "secp521r1";
    *size = 66;
  } else {
    return false;
  }
  return true;
}

std::shared_ptr<EVP_PKEY> EcKey(const boost::json::object& jwk, const std::string& crv) {
  const char* group = nullptr;
  std::size_t size = 0;
  if (!Curve(crv, &group, &size)) return nullptr;
  auto x = Base64UrlMember(jwk, "x");
  auto y = Base64UrlMember(jwk, "y");
  // The point below is joined without separators, so both coordinates must have their full width,
  // leading zeros included. For P-256 it has 1 + 32 + 32 = 65 bytes.
  if (!x || !y || x->size() != size || y->size() != size) return nullptr;
  std::string point = "\x04" + *x + *y;  // uncompressed point
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return nullptr;
  }
  EVP_PKEY* key = FromData("EC", builder.get());
  return key ? Share(key) : nullptr;
}

// Ties an algorithm name to its digest, its signature scheme and, for EC, the single curve it may
// be used with.
struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();
  enum Family { kRsa, kPss, kEc } family;
  std::string_view crv;  // EC only
};

// The match is exact and case-sensitive. The table holds only public-key algorithms, so "none" and
// "HS256" yield null and are refused. The result points into a static table and stays valid.
const Algorithm* FindAlgorithm(std::string_view name) {
  static const Algorithm kAlgorithms[] = {
      {"RS256", EVP_sha256, Algorithm::kRsa, ""},
      {"RS384", EVP_sha384, Algorithm::kRsa, ""},
      {"RS512", EVP_sha512, Algorithm::kRsa, ""},
      {"PS256", EVP_sha256, Algorithm::kPss, ""},
      {"PS384", EVP_sha384, Algorithm::kPss, ""},
      {"PS512", EVP_sha512, Algorithm::kPss, ""},
      {"ES256", EVP_sha256, Algorithm::kEc, "P-256"},
      {"ES384", EVP_sha384, Algorithm::kEc, "P-384"},
      {"ES512", EVP_sha512, Algorithm::kEc, "P-521"},
  };
  for (const auto& algorithm : kAlgorithms) {
    if (algorithm.name == name) return &algorithm;
  }
  return nullptr;
}

// The algorithm's digest, fetched from the provider once: a legacy getter
// would make OpenSSL look it up (under its store lock) on every call.
const EVP_MD* Digest(const Algorithm& algorithm) {
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* legacy = algorithm.digest();
  // Any digest other than the first two is taken for SHA-512, so a table row with a new digest
  // needs a branch here as well.
  const EVP_MD* fetched = legacy == EVP_sha256()   ? sha256
                          : legacy == EVP_sha384() ? sha384
                                                   : sha512;
  // Falls back to the legacy object when the provider fetch failed.
  return fetched ? fetched : legacy;
}

// A raw r||s ECDSA signature as DER, or empty when its length is wrong.
std::string EcdsaDer(std::string_view raw, std::size_t coordinate) {
  // Tokens carry r and s as two halves of fixed width, 64 bytes in all for ES256, while
  // EVP_DigestVerify expects DER.
  if (raw.size() != 2 * coordinate) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(coordinate), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + coordinate, static_cast<int>(coordinate), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are freed here and must not
  // be freed after it. BN_free accepts null.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The call with a null output only measures. The second one writes and advances its pointer,
  // hence the separate variable out.
  int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

}  // namespace

bool SupportedAlgorithm(std::string_view alg) { return FindAlgorithm(alg) != nullptr; }

// A fault in the document as a whole is an error, but an unusable entry is merely skipped, so one
// unfamiliar key does not disable the others. Success can therefore leave out.keys empty.
std::optional<Error> ParseKeySet(std::string_view json, KeySet& out) {
  // Cleared before any check, so an error also discards earlier keys. A caller that wants to keep
  // them has to parse into a separate KeySet.
  out.keys.clear();
  if (json.size() > kMaxKeySetBytes) return Error{"key set too large"};
  auto document = ParseJson(json);
  if (!document || !document->is_object()) return Error{"key set is not a JSON object"};
  const boost::json::value* keys = document->get_object().if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return Error{"key set has no \"keys\" array"};
  for (const auto& entry : keys->get_array()) {
    // Counts accepted keys only; skipped entries do not use up the limit.
    if (out.keys.size() >= kMaxKeys) break;
    if (!entry.is_object()) continue;
    const boost::json::object& object = entry.get_object();
    std::string use = Text(object, "use");
    if (!use.empty() && use != "sig") continue;
    Jwk jwk;
    jwk.kid = Text(object, "kid");
    jwk.kty = Text(object, "kty");
    jwk.alg = Text(object, "alg");
    if (!jwk.alg.empty() && !SupportedAlgorithm(jwk.alg)) continue;
    if (jwk.kty == "RSA") {
      jwk.key = RsaKey(object);
    } else if (jwk.kty == "EC") {
      jwk.crv = Text(object, "crv");
      jwk.key = EcKey(object, jwk.crv);
    }
    // Any other kty, or numbers that were refused, leaves key null and the entry is dropped.
    if (jwk.key) out.keys.push_back(std::move(jwk));
  }
  return std::nullopt;
}

// Writes to out only after every check has passed, so a failure leaves it unchanged.
std::optional<Error> Parse(std::string_view compact, Token& out) {
  if (compact.size() > kMaxTokenBytes) return Error{"token too large"};
  std::size_t first = compact.find('.');
  if (first == std::string_view::npos) return Error{"malformed token: no parts"};
  // Requires exactly two dots: both a.b and a.b.c.d are refused.
  std::size_t second = compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
    return Error{"malformed token: expected three parts"};
  auto header = base64::DecodeUrl(compact.substr(0, first));
  auto payload = base64::DecodeUrl(compact.substr(first + 1, second - first - 1));
  auto signature = base64::DecodeUrl(compact.substr(second + 1));
  if (!header || !payload || !signature) return Error{"malformed token: bad base64url"};
  auto header_json = ParseJson(*header);
  auto payload_json = ParseJson(*payload);
  if (!header_json || !header_json->is_object())
    return Error{"malformed token: header is not a JSON object"};
  if (!payload_json || !payload_json->is_object())
    return Error{"malformed token: payload is not a JSON object"};
  out.header = std::move(header_json->get_object());
  out.claims = std::move(payload_json->get_object());
  out.alg = Text(out.header, "alg");
  out.kid = Text(out.header, "kid");
  // The signature covers the encoded text, so the original characters are kept; encoding the
  // parsed JSON again could give other bytes. For aa.bb.cc this is aa.bb.
  out.signing_input = std::string(compact.substr(0, second));
  out.signature = std::move(*signature);
  return std::nullopt;
}

std::optional<Error> VerifySignature(const Token& token, const Jwk& key) {
  const Algorithm* algorithm = FindAlgorithm(token.alg);
  if (algorithm == nullptr) return Error{"unsupported signing algorithm \"" + token.alg + "\""};
  if (!key.key) return Error{"no key"};
  // A key without alg accepts any algorithm of its type, so an RSA key then serves RS256 as well
  // as PS256.
  if (!key.alg.empty() && key.alg != token.alg)
    return Error{"key " + key.kid + " is for " + key.alg + ", not " + token.alg};
  const bool wants_rsa = algorithm->family != Algorithm::kEc;
  // The token names its own algorithm, so the key's type and curve have to agree: ES256 needs an
  // EC key on P-256, and an RSA key is refused.
  if (wants_rsa ? key.kty != "RSA" : (key.kty != "EC" || key.crv != algorithm->crv))
    return Error{"algorithm " + token.alg + " does not fit key " + key.kid};

  std::string signature = token.signature;
  if (algorithm->family == Algorithm::kEc) {
    const char* group = nullptr;
    std::size_t size = 0;
    // The result needs no check: key.crv already equals the algorithm's curve, and Curve knows all
    // three in the table.
    Curve(key.crv, &group, &size);
    signature = EcdsaDer(token.signature, size);
    if (signature.empty()) return Error{"malformed ECDSA signature"};
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, Digest(*algorithm), nullptr, key.key.get()) != 1)
    return Error{"cannot set up signature verification"};
  if (algorithm->family == Algorithm::kPss) {
    // PSS takes a salt as long as the digest, 32 bytes for PS256, and the same hash for its mask.
    // The RS and ES algorithms work with the context as initialised.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, Digest(*algorithm)) != 1) {
      return Error{"cannot set up PSS verification"};
    }
  }
  int verified = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(token.signing_input.data()),
      token.signing_input.size());
  // Only 1 means a valid signature. Errors can come back as negative numbers, which a plain truth
  // test would accept.
  if (verified != 1) return Error{"failed to verify signature"};
  return std::nullopt;
}

}  // namespace platform::jwt
