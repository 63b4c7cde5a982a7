// JSON Web Tokens in compact form and the public keys of a JSON Web Key Set,
// verified with OpenSSL: RS256/384/512, PS256/384/512 and ES256/384/512.
// "none" and the symmetric algorithms (HS*) are never accepted, and an
// algorithm must fit the key it is verified with (RS/PS: RSA key; ES: EC key
// of the algorithm's curve; a key that names its "alg" only that one).
//
// Both parsers take outside input: sizes, depths and counts are bounded, and
// a libFuzzer target lives beside them. Parsed keys are immutable and may be
// used by many threads at once.
#pragma once

#include <openssl/types.h>

#include <boost/json.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jwt {

inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeySetBytes = 1024 * 1024;
inline constexpr std::size_t kMaxKeys = 100;

// The error kind of this module: a text.
struct Error {
  std::string message;
};

// One public key of a key set.
struct Jwk {
  std::string kid;  // may be empty
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // may be empty: any algorithm fitting the key
  std::string crv;  // EC only: "P-256", "P-384", "P-521"
  std::shared_ptr<EVP_PKEY> key;
};

struct KeySet {
  std::vector<Jwk> keys;
};

// Parses {"keys":[…]}. Keys of other types (symmetric "oct", unknown ones),
// keys for encryption ("use":"enc") and keys that do not parse are left out
// (a provider may publish keys this server has no use for); a document that
// is not a key set is an error.
std::optional<Error> ParseKeySet(std::string_view json, KeySet& out);

// A token split and decoded, signature not yet checked.
struct Token {
  boost::json::object header;
  boost::json::object claims;
  std::string alg;
  std::string kid;
  std::string signing_input;  // "header.payload" as received
  std::string signature;      // decoded bytes
};

std::optional<Error> Parse(std::string_view compact, Token& out);

// Verifies the token's signature with `key`.
std::optional<Error> VerifySignature(const Token& token, const Jwk& key);

// True for the algorithms this module verifies.
bool SupportedAlgorithm(std::string_view alg);

}  // namespace platform::jwt
