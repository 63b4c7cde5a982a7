/*
 * Turns an ID token from a request into a user, or into a refusal with a reason. NewAuthenticator
 * reads the provider's discovery document, checks the issuer and loads a first key set. After
 * that, Authenticate takes the credential, tries the calling thread's remembered token, and
 * otherwise runs Verify and then mapClaimsToUser. Verify reads the current key set through an
 * atomic pointer and calls refetchKeys when no key fits, which leads to fetchKeys under the
 * refetch_ mutex. A changed pointer also makes a remembered token go through Verify again.
 */
#include "common/auth/authentication/authenticators/openIdConnect/open_id_connect.h"

#include <glog/logging.h>

#include <algorithm>

#include "common/http_clients/http_clients.h"

namespace openIdConnect {
namespace {

using authenticator::Outcome;

// Used both as the response limit in DefaultFetcher and as the parse limit in ParseObject, because
// a Fetcher supplied through Options need not limit anything itself.
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
// Tolerance for clocks that run a little behind the provider's ("nbf").
constexpr std::int64_t kNotBeforeLeeway = 5 * 60;
// Verify's refusal of a token past its "exp", told apart for the refusal
// count.
constexpr char kExpired[] = "ID token has expired";

// Malformed text, text over the size limit, nesting past the depth limit and a top-level value
// that is not an object all give nullopt, so the caller has one failure to handle.
std::optional<boost::json::object> ParseObject(const std::string& text) {
  if (text.size() > kMaxDocumentBytes) return std::nullopt;
  boost::json::parse_options options;
  options.max_depth = 16;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

// Integers and fractions both come back as double, so one comparison serves either form. A number
// written as a JSON string counts as absent.
std::optional<double> NumberClaim(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* value = claims.if_contains(name);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// The claim may be one string or an array of strings. In an array, entries of other types are
// skipped rather than failing the whole claim, and one exact match is enough.
bool AudienceContains(const boost::json::value* aud, const std::string& client_id) {
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->get_string() == client_id;
  if (!aud->is_array()) return false;
  for (const auto& entry : aud->get_array()) {
    if (entry.is_string() && entry.get_string() == client_id) return true;
  }
  return false;
}

// The last token a request thread accepted, per authenticator instance.
struct AcceptedToken {
  // Real instances are numbered from 1, so the initial 0 matches none of them. A number is used
  // because a new authenticator could be given the address of a destroyed one.
  std::uint64_t instance = 0;
  const platform::jwt::KeySet* keys = nullptr;
  std::string token;
  double expiry = 0;
  auth::User user;
};
// There is one slot per thread, so no lock is needed. A thread that alternates between two tokens,
// or between two authenticators, verifies on every request.
thread_local AcceptedToken lastAccepted;

std::atomic<std::uint64_t> instances{0};

}  // namespace

boost::json::value ToJson(const OpenIDConnectConfig& config) {
  boost::json::object object;
  object["provider_url"] = config.ProviderUrl;
  object["client_id"] = config.ClientID;
  if (!config.UserNameClaim.empty()) object["user_name_field"] = config.UserNameClaim;
  if (!config.GroupsClaim.empty()) object["groups_field"] = config.GroupsClaim;
  object["display_name"] = config.DisplayName;
  return object;
}

Fetcher DefaultFetcher() {
  return [](const std::string& url) -> utils::Result<std::string, std::string> {
    utils::Result<std::string, std::string> result;
    // The client is asked for on each fetch, not once when the Fetcher is made, so the outbound
    // settings are looked up again for a later key refetch.
    auto client = http_clients::GetDefaultClient();
    if (!client) {
      result.error = "Could not get saved TLS configuration";
      return result;
    }
    http_clients::Request request;
    request.url = url;
    request.headers.emplace_back("Accept", "application/json");
    request.maxResponseBytes = kMaxDocumentBytes;
    auto reply = client->Do(request);
    if (!reply.ok()) {
      result.error = reply.error->message;
    } else if (reply.value.status < 200 || reply.value.status > 299) {
      // Only the first 200 bytes of the body go into the error, which keeps a long error page out
      // of the log.
      result.error =
          url + ": " + std::to_string(reply.value.status) + " " + reply.value.body.substr(0, 200);
    } else {
      result.value = std::move(reply.value.body);
    }
    return result;
  };
}

std::optional<std::string> Authenticator::fetchKeys() const {
  auto body = options_.fetch(jwksURL_);
  // Counted after the fetch and even when it failed, so requests that read the earlier number see
  // that a fetch has just taken place and do not repeat it.
  ++keysGeneration_;
  if (!body.ok()) return "fetching the provider's key set failed: " + *body.error;
  // An unchanged document keeps the same pointer. Remembered tokens therefore stay usable, and
  // keySets_ does not grow with every refetch.
  if (keys_.load() != nullptr && body.value == keySetDocument_) return std::nullopt;
  auto set = std::make_unique<platform::jwt::KeySet>();
  // On a parse error the function returns before touching keySetDocument_ or keys_, so the
  // previous key set stays in use.
  if (auto error = platform::jwt::ParseKeySet(body.value, *set))
    return "the provider's key set is unreadable: " + error->message;
  keySetDocument_ = std::move(body.value);
  // The set gets its owner before its pointer is published. Growth of the vector moves only the
  // unique_ptrs, so KeySet addresses held by readers stay valid. The release store pairs with the
  // acquire loads in Verify and Authenticate, which makes the parsed keys visible to them.
  keySets_.push_back(std::move(set));
  keys_.store(keySets_.back().get(), std::memory_order_release);
  return std::nullopt;
}

void Authenticator::refetchKeys(std::uint64_t seen) const {
  // One fetch at a time, and nobody queues behind it: a request that finds
  // a fetch under way is answered from the keys there are (its unknown key
  // id is refused at once) instead of holding its thread for the fetch.
  std::unique_lock lock(refetch_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Example: two requests both read generation 1 and find no key. The first fetches and makes it
  // 2; the second then gets the lock, sees 2 instead of 1 and returns, and its second pass in
  // Verify uses the keys just installed.
  if (keysGeneration_.load() != seen) return;  // another request just refetched
  auto now = std::chrono::steady_clock::now();
  // A zero time point means no refetch has run yet, so the first one is not held back by the
  // interval.
  if (lastFetch_.time_since_epoch().count() != 0 && now - lastFetch_ < options_.refetchInterval)
    return;
  // Set before the fetch, so the interval runs from its start and a failed fetch uses it up too.
  // An unreachable provider is thus not asked again for each token.
  lastFetch_ = now;
  if (auto error = fetchKeys()) LOG(ERROR) << *error;
}

utils::Result<boost::json::object, std::string> Authenticator::Verify(
    const std::string& compact) const {
  utils::Result<boost::json::object, std::string> result;
  platform::jwt::Token token;
  if (auto error = platform::jwt::Parse(compact, token)) {
    result.error = "ID token is malformed: " + error->message;
    return result;
  }
  // Checked before any key is looked up, so a token with an unaccepted algorithm cannot cause a
  // refetch.
  if (!platform::jwt::SupportedAlgorithm(token.alg)) {
    result.error = "ID token signed with an algorithm that is not accepted: \"" + token.alg + "\"";
    return result;
  }
  // Signature: keys with the token's key id (any key when it names none).
  bool verified = false;
  std::string last_error = "no key of the provider matches the token's key id";
  for (int attempt = 0; attempt < 2 && !verified; ++attempt) {
    // Read before the key set, so that a fetch completing after this point shows up as a different
    // generation in refetchKeys.
    std::uint64_t generation = keysGeneration_.load();
    const platform::jwt::KeySet* keys = keys_.load(std::memory_order_acquire);
    bool candidate = false;
    if (keys) {
      for (const auto& key : keys->keys) {
        if (!token.kid.empty() && key.kid != token.kid) continue;
        // Set before the signature is checked: a bad signature under a known key id ends the loop
        // below instead of asking the provider for keys again.
        candidate = true;
        auto error = platform::jwt::VerifySignature(token, key);
        if (!error) {
          verified = true;
          break;
        }
        last_error = error->message;
      }
    }
    // A key id the snapshot lacks may be a rotated key: refetch once.
    if (verified || candidate || attempt == 1) break;
    refetchKeys(generation);
  }
  if (!verified) {
    result.error = "ID token signature not verified: " + last_error;
    return result;
  }
  const boost::json::value* iss = token.claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string() || iss->get_string() != issuerURL_) {
    result.error = "ID token issuer is not the provider \"" + issuerURL_ + "\"";
    return result;
  }
  if (!AudienceContains(token.claims.if_contains("aud"), clientId_)) {
    result.error = "ID token audience does not contain the client id \"" + clientId_ + "\"";
    return result;
  }
  const std::int64_t now = options_.now();
  auto exp = NumberClaim(token.claims, "exp");
  // A token is refused from the very second of its expiry: with exp 1000 it passes at 999 and
  // fails at 1000. A missing or non-numeric exp gets the same refusal.
  if (!exp || *exp <= static_cast<double>(now)) {
    result.error = kExpired;
    return result;
  }
  // With now at 1000 and the leeway of 300 seconds, an nbf of 1300 passes and 1301 is refused.
  if (auto nbf = NumberClaim(token.claims, "nbf");
      nbf && *nbf > static_cast<double>(now + kNotBeforeLeeway)) {
    result.error = "ID token is not valid yet";
    return result;
  }
  result.value = std::move(token.claims);
  return result;
}

utils::Result<auth::User, std::string> Authenticator::mapClaimsToUser(
    const boost::json::object& claims) const {
  utils::Result<auth::User, std::string> result;
  const boost::json::value* name = claims.if_contains(userNameClaimKey_);
  if (name == nullptr) {
    result.error = "No Username claim in " + userNameClaimKey_;
    return result;
  }
  if (!name->is_string()) {
    LOG(ERROR) << "cannot decode claim " << userNameClaimKey_ << " as a text";
    result.error = "User name could not be parsed from " + userNameClaimKey_;
    return result;
  }
  const boost::json::value* groups = claims.if_contains(groupsClaimKey_);
  if (groups == nullptr) {
    result.error = "No Groups claim in " + groupsClaimKey_;
    return result;
  }
  std::vector<std::string> list;
  // An array holding only strings becomes the group list, and an empty array gives a user without
  // groups. One entry of another type rejects the whole array, and the groups gathered so far are
  // dropped. A plain string becomes a list of one.
  bool all_texts = groups->is_array();
  if (all_texts) {
    for (const auto& entry : groups->get_array()) {
      if (!entry.is_string()) {
        all_texts = false;
        break;
      }
      list.emplace_back(entry.get_string());
    }
  }
  if (!all_texts) {
    LOG(ERROR) << "cannot decode claim " << groupsClaimKey_ << " as a list of texts";
    list.clear();
    if (!groups->is_string()) {
      LOG(ERROR) << "cannot decode claim " << groupsClaimKey_ << " as a text";
      result.error = "Could not parse Groups claim in " + groupsClaimKey_;
      return result;
    }
    list.emplace_back(groups->get_string());
  }
  result.value = auth::User{std::string(name->get_string()), std::move(list), false};
  return result;
}

Outcome Authenticator::Authenticate(const platform::http::Request& request) const {
  std::string header = authenticator::AuthorizationHeader(request);
  // A header without the "Bearer " prefix is taken whole as the token, so credentials of another
  // scheme end up in Verify and are refused there.
  std::string credential = header.starts_with("Bearer ") ? header.substr(7) : header;
  // The cookie is read only when the header gives nothing. A wrong token in the header is refused
  // without trying the cookie.
  if (credential.empty()) {
    auto cookie = authenticator::CookieValue(request, "id_token");
    if (!cookie) return Outcome::NoCredential();
    credential = std::move(*cookie);
  }
  auto decoded = platform::http::PercentDecode(credential, true);
  if (!decoded) return Outcome::Refused("invalid URL escape in the ID token");
  if (decoded->empty()) return Outcome::NoCredential();
  const platform::jwt::KeySet* keys = keys_.load(std::memory_order_acquire);
  AcceptedToken& last = lastAccepted;
  // The expiry is compared again on each hit, since time passes while the key set stays the same.
  if (last.instance == instance_ && last.keys == keys && keys != nullptr &&
      last.token == *decoded && last.expiry > static_cast<double>(options_.now())) {
    return Outcome::Accepted(last.user);
  }
  auto claims = Verify(*decoded);
  if (!claims.ok()) {
    LOG(ERROR) << *claims.error;
    Outcome refused = Outcome::Refused(*claims.error);
    // Set by comparing with the exact text Verify uses, so rewording one without the constant
    // would break the refusal count.
    refused.error->expired = *claims.error == kExpired;
    return refused;
  }
  auto user = mapClaimsToUser(claims.value);
  if (!user.ok()) {
    LOG(ERROR) << *user.error;
    return Outcome::Refused(*user.error);
  }
  // Reached only after both verification and mapping succeeded. A refused token leaves the slot as
  // it was.
  last.instance = instance_;
  last.keys = keys;  // the set before verifying: a newer one means verify again
  last.token = std::move(*decoded);
  // Verify has already required a numeric exp, so the fallback 0 is not reached; it would make the
  // slot count as expired.
  last.expiry = NumberClaim(claims.value, "exp").value_or(0);
  last.user = user.value;
  return Outcome::Accepted(std::move(user.value));
}

utils::Result<std::shared_ptr<Authenticator>, std::string> NewAuthenticator(
    const OpenIDConnectConfig& config, Options options) {
  utils::Result<std::shared_ptr<Authenticator>, std::string> result;
  if (config.ProviderUrl.empty()) {
    result.error = "Missing Provider URL";
    return result;
  }
  if (config.ClientID.empty()) {
    result.error = "Missing Client ID";
    return result;
  }
  if (!options.fetch) options.fetch = DefaultFetcher();
  if (!options.now) {
    options.now = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    };
  }
  // Trailing slashes are removed only to build the discovery address. The issuer comparison
  // further down uses ProviderUrl exactly as configured.
  std::string base = config.ProviderUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto discovery = options.fetch(base + "/.well-known/openid-configuration");
  if (!discovery.ok()) {
    result.error = "provider discovery failed: " + *discovery.error;
    LOG(ERROR) << *result.error;
    return result;
  }
  auto document = ParseObject(discovery.value);
  // These pointers refer into `document`, which has to live until the issuer and key set address
  // have been copied.
  const boost::json::value* issuer = document ? document->if_contains("issuer") : nullptr;
  const boost::json::value* jwks = document ? document->if_contains("jwks_uri") : nullptr;
  if (issuer == nullptr || !issuer->is_string() || jwks == nullptr || !jwks->is_string() ||
      jwks->get_string().empty()) {
    result.error = "provider discovery document lacks issuer or jwks_uri";
    LOG(ERROR) << *result.error;
    return result;
  }
  if (issuer->get_string() != config.ProviderUrl) {
    result.error = "provider discovery names another issuer: expected \"" + config.ProviderUrl +
                   "\" got \"" + std::string(issuer->get_string()) + "\"";
    LOG(ERROR) << *result.error;
    return result;
  }
  // The constructor is private and open to this friend function only, which is why
  // std::make_shared cannot be used.
  std::shared_ptr<Authenticator> method(new Authenticator());
  method->instance_ = ++instances;
  method->issuerURL_ = config.ProviderUrl;
  method->clientId_ = config.ClientID;
  method->userNameClaimKey_ = config.UserNameClaim.empty() ? "name" : config.UserNameClaim;
  method->groupsClaimKey_ = config.GroupsClaim.empty() ? "groups" : config.GroupsClaim;
  method->jwksURL_ = std::string(jwks->get_string());
  method->options_ = std::move(options);
  // The key set now, so the first request need not wait; a provider whose
  // keys are not reachable yet is retried when a token arrives. This fetch
  // does not count against the refetch interval, so a key rotated just
  // after start-up is picked up at once.
  {
    std::lock_guard lock(method->refetch_);
    // A failure here is only logged. keys_ stays null, and the first well-formed token finds no
    // candidate key and triggers a refetch.
    if (auto error = method->fetchKeys()) LOG(ERROR) << *error;
  }
  result.value = std::move(method);
  return result;
}

}  // namespace openIdConnect
