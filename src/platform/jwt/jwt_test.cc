/*
 * Runs the token parser, the key-set parser and the signature check against freshly generated
 * keys. Keys leave the helpers as public JWK text and come back through ParseKeySet, so
 * verification sees the public half alone, as with a provider's key set. Success is std::nullopt,
 * so a refusal test that runs both steps passes on an error from either parsing or verification.
 * One test walks the algorithms, one the mismatched keys, and two the key sets and tokens that are
 * malformed or unusable.
 */
#include "platform/jwt/jwt.h"

#include <gtest/gtest.h>

#include "platform/base64/base64.h"
#include "platform/jwt/testing/token_maker.h"

namespace platform::jwt {
namespace {

using testing::SigningKey;

const boost::json::object kClaims{{"iss", "https://idp"}, {"sub", "ann"}, {"exp", 4102444800}};

// Expects the key to survive parsing. EXPECT does not stop a function that returns a value, so
// at(0) is what ends the test, by throwing, when the set came back empty.
Jwk ParsedKey(const SigningKey& key) {
  KeySet set;
  EXPECT_EQ(ParseKeySet(testing::KeySetJson({&key}), set), std::nullopt);
  EXPECT_EQ(set.keys.size(), 1u);
  return set.keys.at(0);
}

// Returns the first error of the two steps; std::nullopt means that the token parsed and its
// signature fits the key.
std::optional<Error> ParseAndVerify(const std::string& compact, const Jwk& key) {
  Token token;
  if (auto error = Parse(compact, token)) return error;
  return VerifySignature(token, key);
}

TEST(Jwt, EverySupportedAlgorithmVerifiesAndDetectsTampering) {
  const SigningKey rsa = SigningKey::Rsa("r1");
  const SigningKey other_rsa = SigningKey::Rsa("r2");
  const SigningKey p256 = SigningKey::Ec("e1", "P-256");
  const SigningKey p384 = SigningKey::Ec("e2", "P-384");
  const SigningKey p521 = SigningKey::Ec("e3", "P-521");
  struct Case {
    std::string alg;
    const SigningKey* key;
    const SigningKey* wrong;
  };
  const Case cases[] = {
      {"RS256", &rsa, &other_rsa}, {"RS384", &rsa, &other_rsa}, {"RS512", &rsa, &other_rsa},
      {"PS256", &rsa, &other_rsa}, {"PS384", &rsa, &other_rsa}, {"PS512", &rsa, &other_rsa},
      {"ES256", &p256, &p384},     {"ES384", &p384, &p256},     {"ES512", &p521, &p256},
  };
  for (const auto& c : cases) {
    std::string compact = c.key->Sign(c.alg, kClaims);
    Token token;
    // ASSERT, since the checks below read fields that only a successful parse fills.
    ASSERT_EQ(Parse(compact, token), std::nullopt) << c.alg;
    EXPECT_EQ(token.alg, c.alg);
    EXPECT_EQ(token.kid, c.key->kid);
    EXPECT_EQ(token.claims.at("sub").as_string(), "ann");
    EXPECT_EQ(VerifySignature(token, ParsedKey(*c.key)), std::nullopt) << c.alg;
    // For RS and PS the wrong key is another RSA key, so the signature itself must fail; for ES it
    // lies on a different curve than the algorithm's.
    EXPECT_NE(VerifySignature(token, ParsedKey(*c.wrong)), std::nullopt) << c.alg;

    // Another payload under the same signature.
    std::size_t dot = compact.find('.');
    // The pieces keep their dots: substr(0, dot + 1) ends with the first and substr(dot2) starts
    // with the second, so only the payload between them is replaced.
    std::size_t dot2 = compact.find('.', dot + 1);
    boost::json::object changed = kClaims;
    changed["sub"] = "root";
    std::string forged = compact.substr(0, dot + 1) +
                         base64::EncodeUrl(boost::json::serialize(changed)) + compact.substr(dot2);
    EXPECT_NE(ParseAndVerify(forged, ParsedKey(*c.key)), std::nullopt) << c.alg;
  }
}

TEST(Jwt, RefusesNoneSymmetricAndAlgorithmsThatDoNotFitTheKey) {
  const SigningKey rsa = SigningKey::Rsa("r1");
  const SigningKey p256 = SigningKey::Ec("e1", "P-256");
  const Jwk rsa_jwk = ParsedKey(rsa);
  const Jwk ec_jwk = ParsedKey(p256);
  // HMAC keyed with the public key's JWK text: the classic confusion.
  const std::string hmac =
      testing::HmacToken(boost::json::serialize(rsa.PublicJwk()), "r1", kClaims);
  struct Case {
    std::string name, compact;
    const Jwk* key;
  };
  // Each token is well formed and the last two carry genuine signatures, so a refusal has to come
  // from the algorithm or its fit to the key.
  const Case cases[] = {
      {"alg none", testing::UnsignedToken(kClaims), &rsa_jwk},
      {"HS256 over a public key", hmac, &rsa_jwk},
      {"ES256 token, RSA key", p256.Sign("ES256", kClaims), &rsa_jwk},
      {"RS256 token, EC key", rsa.Sign("RS256", kClaims), &ec_jwk},
  };
  for (const auto& c : cases) EXPECT_NE(ParseAndVerify(c.compact, *c.key), std::nullopt) << c.name;

  // A key that names its algorithm is used for that one only.
  boost::json::object jwk = rsa.PublicJwk();
  // PublicJwk writes no "alg", so it is added here. The same private key signs both tokens below,
  // which leaves the named algorithm as the only reason to refuse PS256.
  jwk["alg"] = "RS256";
  KeySet set;
  ASSERT_EQ(ParseKeySet(boost::json::serialize(boost::json::object{{"keys", {jwk}}}), set),
            std::nullopt);
  ASSERT_EQ(set.keys.size(), 1u);
  EXPECT_EQ(ParseAndVerify(rsa.Sign("RS256", kClaims), set.keys[0]), std::nullopt);
  EXPECT_NE(ParseAndVerify(rsa.Sign("PS256", kClaims), set.keys[0]), std::nullopt);
}

TEST(Jwt, KeySetKeepsOnlyUsableSigningKeys) {
  const SigningKey rsa = SigningKey::Rsa("r1");
  boost::json::object enc = rsa.PublicJwk();
  enc["use"] = "enc";
  boost::json::object broken = rsa.PublicJwk();
  broken["n"] = "!!";
  boost::json::object bad_point = SigningKey::Ec("e", "P-256").PublicJwk();
  bad_point["y"] = bad_point["x"];  // not on the curve
  // One usable key, then entries that must be dropped without failing the set: for encryption,
  // undecodable modulus, bad point, symmetric, unsupported curve, and not even an object.
  boost::json::array keys{rsa.PublicJwk(),
                          enc,
                          broken,
                          bad_point,
                          {{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "h"}},
                          {{"kty", "EC"}, {"crv", "P-192"}, {"x", "AA"}, {"y", "AA"}},
                          42};
  KeySet set;
  ASSERT_EQ(ParseKeySet(boost::json::serialize(boost::json::object{{"keys", keys}}), set),
            std::nullopt);
  // The count matters most here: enc and broken are copies with the kid "r1" too, so the kid alone
  // would not tell them from the good key.
  ASSERT_EQ(set.keys.size(), 1u);
  EXPECT_EQ(set.keys[0].kid, "r1");

  // These fail as documents, unlike the bad entries above: no text, wrong top-level type, "keys"
  // absent or not an array, and text cut short.
  for (std::string bad : {"", "[]", "{}", "{\"keys\":{}}", "{\"keys\":[", "null"}) {
    EXPECT_NE(ParseKeySet(bad, set), std::nullopt) << bad;
  }
  EXPECT_NE(ParseKeySet(std::string(kMaxKeySetBytes + 1, ' '), set), std::nullopt);
}

TEST(Jwt, MalformedTokens) {
  const std::string header = base64::EncodeUrl(R"({"alg":"RS256"})");
  const std::string payload = base64::EncodeUrl(R"({"sub":"a"})");
  // The brackets balance, so this is complete JSON nested 100 deep rather than a truncated text.
  const std::string deep = base64::EncodeUrl(std::string(100, '[') + std::string(100, ']'));
  const std::string cases[] = {
      "",
      "abc",
      "a.b",
      header + "." + payload + ".sig.extra",
      header + "." + payload + ".!!",
      header + "=." + payload + ".",
      base64::EncodeUrl("[1]") + "." + payload + ".",
      header + "." + base64::EncodeUrl("\"text\"") + ".",
      header + "." + deep + ".",
      header + "." + base64::EncodeUrl("{\"a\":") + ".",
      std::string(kMaxTokenBytes + 1, 'a'),
  };
  for (const auto& compact : cases) {
    Token token;
    EXPECT_NE(Parse(compact, token), std::nullopt) << compact.substr(0, 60);
  }
  Token token;
  // An empty third part is still a token to Parse, which leaves judging the signature to
  // VerifySignature.
  EXPECT_EQ(Parse(header + "." + payload + ".", token), std::nullopt);
  EXPECT_TRUE(token.signature.empty());
}

}  // namespace
}  // namespace platform::jwt
