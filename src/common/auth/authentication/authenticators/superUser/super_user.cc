/*
 * Checks HTTP basic credentials against one stored bcrypt hash. Start-up fills the process-wide
 * store through SetToken, and Register hands that same store to the authenticator. Each request
 * then yields its credential from the header or cookie, is percent-decoded and base64-decoded, and
 * has its password hashed and compared.
 */
#include "common/auth/authentication/authenticators/superUser/super_user.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "platform/base64/base64.h"

namespace superUser {
namespace {

// bcrypt's cost is an exponent: 4 means 2^4 = 16 key-expansion rounds, paid again on each password
// check.
constexpr int kCost = 4;
// bcrypt reads at most this many bytes of a password.
constexpr std::size_t kMaxTokenBytes = 72;

// bcrypt of `password` with `setting` (a salt or a stored hash); empty on
// failure.
std::string Crypt(const std::string& password, const char* setting) {
  // crypt_data is large, so it lives on the heap, and crypt_r needs it zeroed before first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hashed = crypt_r(password.c_str(), setting, data.get());
  if (hashed == nullptr || hashed[0] == '*') return {};
  return hashed;
}

}  // namespace

std::optional<std::string> TokenStore::SetToken(std::string_view token) {
  if (token.empty()) return "Password is empty";
  if (token.size() < 10) return "Password is too short";
  if (token.size() > kMaxTokenBytes) {
    passwordHash_.clear();
    return "Password is too long";
  }
  // crypt_r reads a C string, so a NUL would cut the token: only the bytes before it would count.
  if (token.find('\0') != std::string_view::npos) {
    passwordHash_.clear();
    return "Password holds a NUL byte";
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    passwordHash_.clear();
    return "bcrypt: cannot make a salt";
  }
  std::string hash = Crypt(std::string(token), salt);
  if (hash.empty()) {
    passwordHash_.clear();
    return "bcrypt: hashing failed";
  }
  passwordHash_ = std::move(hash);
  return std::nullopt;
}

bool TokenStore::Matches(std::string_view password) const {
  if (passwordHash_.empty() || password.size() > kMaxTokenBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  // The stored hash begins with its own cost and salt, so using it as the setting reproduces the
  // same string for the same password.
  std::string hash = Crypt(std::string(password), passwordHash_.c_str());
  return hash.size() == passwordHash_.size() &&
         CRYPTO_memcmp(hash.data(), passwordHash_.data(), hash.size()) == 0;
}

TokenStore& DefaultTokenStore() {
  static TokenStore store;
  return store;
}

std::optional<std::string> SetToken(std::string_view token) {
  return DefaultTokenStore().SetToken(token);
}

authenticator::Outcome SuperUser::Authenticate(const platform::http::Request& request) const {
  using authenticator::Outcome;
  std::string header = authenticator::AuthorizationHeader(request);
  // Without the exact prefix "Basic " the whole header is taken as the credential, so another
  // scheme normally fails at base64 decoding.
  std::string credential = header.starts_with("Basic ") ? header.substr(6) : header;
  if (credential.empty()) {
    auto cookie = authenticator::CookieValue(request, "basic");
    if (!cookie) return Outcome::NoCredential();
    credential = std::move(*cookie);
  }
  // Decoding turns a plain "+" into a blank, so clients must send the base64 "+" as "%2B".
  auto decoded = platform::http::PercentDecode(credential, true);
  if (!decoded) return Outcome::Refused("invalid URL escape in basic credentials");
  if (decoded->empty()) return Outcome::NoCredential();
  auto pair = platform::base64::DecodeStd(*decoded);
  if (!pair) return Outcome::Refused("illegal base64 data in basic credentials");
  // The user name (before the first colon) is not examined.
  std::size_t colon = pair->find(':');
  // Splits at the first colon only: "root:a:b" gives the password "a:b". The view points into
  // pair, which must outlive it.
  std::string_view password =
      colon == std::string::npos ? std::string_view() : std::string_view(*pair).substr(colon + 1);
  if (!store_.Matches(password)) {
    return Outcome::Refused("the password is not the root token");
  }
  return Outcome::Accepted(auth::NewSuperUser());
}

void Register(authenticator::Manager& manager) {
  manager.Register(std::make_shared<SuperUser>(DefaultTokenStore()));
}

}  // namespace superUser
