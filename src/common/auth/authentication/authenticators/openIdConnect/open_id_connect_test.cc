/*
 * Runs the authenticator against a local test provider, with TLS and real signatures. The fixture
 * creates the CA, provider and signing keys once per suite, and SetUp publishes the standard key
 * set again before each test. Most tests build an authenticator with Make, sign claims with one of
 * the keys and send the token through Bearer. The rotation tests change what the provider
 * publishes and count its key fetches to see when a refetch took place. Because provider and
 * outbound settings are shared, tests that alter them put them back.
 */
#include "common/auth/authentication/authenticators/openIdConnect/open_id_connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/auth/authentication/authenticators/openIdConnect/testing/test_idp.h"
#include "common/http_clients/http_clients.h"
#include "platform/http/testing/recorder.h"

namespace openIdConnect {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::TestRequest;
using platform::jwt::testing::SigningKey;
using testing::NowSeconds;
using testing::TestIdp;

const std::string kClient = "kivo-registry";

// One provider and its keys for the whole suite (key generation is slow
// under the sanitizers).
class OpenIdConnectTest : public ::testing::Test {
 protected:
  // The order matters: the CA has to exist before it issues the provider's certificate, and the CA
  // file has to be written before UseCa names it in the outbound settings.
  static void SetUpTestSuite() {
    ca = new tls_helper::testing::TestCa();
    idp = new TestIdp(ca->Issue("localhost", true));
    rsa = new SigningKey(SigningKey::Rsa("k-rsa"));
    ec256 = new SigningKey(SigningKey::Ec("k-ec256", "P-256"));
    ec384 = new SigningKey(SigningKey::Ec("k-ec384", "P-384"));
    other = new SigningKey(SigningKey::Rsa("k-rsa"));  // same key id, other key
    rotated = new SigningKey(SigningKey::Ec("k-next", "P-256"));
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's CA file.
    ca_file = (fs::temp_directory_path() / ("kivo_oidc_ca_" + std::to_string(getpid()))).string();
    tls_helper::testing::WriteFile(ca_file, ca->Root().CertPem());
    UseCa(true);
  }
  static void TearDownTestSuite() {
    fs::remove(ca_file);
    for (auto* key : {rsa, ec256, ec384, other, rotated}) delete key;
    delete idp;
    delete ca;
  }
  // Undoes what the previous test published. `rotated` is left out on purpose, so an authenticator
  // made at the start of a test does not know "k-next" until the test publishes it and a refetch
  // follows.
  void SetUp() override { idp->Publish({rsa, ec256, ec384}); }

  // Stores the outbound settings, trusting the test CA or not.
  static void UseCa(bool trusted) {
    // Replaces the process-wide client configuration, so the effect outlasts the call and reaches
    // every later fetch made through DefaultFetcher, not only those of one authenticator.
    cent_common::TLSCerts certs;
    if (trusted) certs.CACert = ca_file;
    auto tls = http_clients::TLSClientConfiguration(certs);
    ASSERT_TRUE(tls.ok());
    http_clients::KivoHTTPClientConfig conf;
    conf.TLSClientConfig = tls.value;
    http_clients::SetClientConfiguration(conf);
  }

  static std::shared_ptr<Authenticator> Make(Options options = {}) {
    // The empty claim names select the defaults "name" and "groups". If creation fails, the
    // expectation is recorded and a null pointer is returned, which is why some callers assert on
    // the result first.
    auto made = NewAuthenticator({idp->Issuer(), kClient, "", "", ""}, std::move(options));
    EXPECT_TRUE(made.ok()) << (made.error ? *made.error : "");
    return made.value;
  }

  static authenticator::Outcome Bearer(const Authenticator& method, const std::string& token) {
    TestRequest request("GET", "/registry/vm");
    request.request.headers.Set("Authorization", "Bearer " + token);
    return method.Authenticate(request.request);
  }

  static inline tls_helper::testing::TestCa* ca;
  static inline TestIdp* idp;
  static inline SigningKey *rsa, *ec256, *ec384, *other, *rotated;
  static inline std::string ca_file;
};

// Covers the refusals of NewAuthenticator. In the trailing-slash case the discovery document is
// still found, because slashes are stripped for the fetch, and it is the exact issuer comparison
// that fails.
TEST_F(OpenIdConnectTest, DiscoveryChecksTheIssuerAndGoesThroughTheOutboundSettings) {
  EXPECT_EQ(*NewAuthenticator({"", kClient, "", "", ""}).error, "Missing Provider URL");
  EXPECT_EQ(*NewAuthenticator({idp->Issuer(), "", "", "", ""}).error, "Missing Client ID");
  auto method = Make();
  ASSERT_TRUE(method);
  EXPECT_EQ(method->Issuer(), idp->Issuer());
  EXPECT_EQ(method->UserNameClaimKey(), "name");
  EXPECT_EQ(method->GroupsClaimKey(), "groups");
  EXPECT_EQ(method->GetName(), "OpenID");
  // A trailing slash on the provider URL is not the issuer.
  EXPECT_FALSE(NewAuthenticator({idp->Issuer() + "/", kClient, "", "", ""}).ok());

  // The false issuer is withdrawn before the assertion, since a failing ASSERT leaves the test at
  // once and would otherwise hand the wrong issuer on to later tests.
  idp->ClaimIssuer("https://elsewhere.example");
  auto mismatch = NewAuthenticator({idp->Issuer(), kClient, "", "", ""});
  idp->ClaimIssuer("");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error->find("elsewhere.example"), std::string::npos);

  UseCa(false);  // the provider's certificate is not trusted any more
  auto untrusted = NewAuthenticator({idp->Issuer(), kClient, "", "", ""});
  // Trust is restored before the result is looked at, and also before the next case, so that case
  // fails for its own reason and not for the certificate.
  UseCa(true);
  EXPECT_FALSE(untrusted.ok());
  EXPECT_FALSE(NewAuthenticator({"https://127.0.0.1:1/realm", kClient, "", "", ""}).ok());
}

TEST_F(OpenIdConnectTest, TokenTable) {
  auto method = Make();
  ASSERT_TRUE(method);
  const auto good = idp->Claims(kClient);
  // Works on a copy of the good claims, so each case differs from an accepted token in a single
  // claim and a refusal can be put down to that claim.
  auto with = [&](const char* key, boost::json::value value) {
    boost::json::object claims = good;
    claims[key] = std::move(value);
    return claims;
  };
  boost::json::object no_exp = good;
  no_exp.erase("exp");
  // The published key, as text, serves as the HMAC secret. Anyone can read that key, so accepting
  // such a token would let anyone make one; the algorithm check has to refuse it.
  const std::string public_jwk = boost::json::serialize(rsa->PublicJwk());
  struct Case {
    std::string name, token;
    bool ok;
  };
  // "bad signature" uses the key id "k-rsa" with a different key, so a candidate key is found and
  // the signature check itself fails. "no key id" succeeds because Verify then tries the published
  // keys in turn. "not yet valid" lies 3600 seconds ahead, well past the 300 seconds of leeway.
  const Case cases[] = {
      {"RS256", rsa->Sign("RS256", good), true},
      {"RS512", rsa->Sign("RS512", good), true},
      {"PS256", rsa->Sign("PS256", good), true},
      {"ES256", ec256->Sign("ES256", good), true},
      {"ES384", ec384->Sign("ES384", good), true},
      {"no key id", ec256->Sign("ES256", good, false), true},
      {"audience list", rsa->Sign("RS256", with("aud", {"other", kClient})), true},
      {"expired", rsa->Sign("RS256", with("exp", NowSeconds() - 10)), false},
      {"no expiry", rsa->Sign("RS256", no_exp), false},
      {"not yet valid", rsa->Sign("RS256", with("nbf", NowSeconds() + 3600)), false},
      {"wrong audience", rsa->Sign("RS256", with("aud", "someone-else")), false},
      {"audience list without us", rsa->Sign("RS256", with("aud", {"a", "b"})), false},
      {"wrong issuer", rsa->Sign("RS256", with("iss", "https://evil.example")), false},
      {"bad signature", other->Sign("RS256", good), false},
      {"alg none", platform::jwt::testing::UnsignedToken(good), false},
      {"HS256 over the public key", platform::jwt::testing::HmacToken(public_jwk, "k-rsa", good),
       false},
      {"malformed", "not-a-token", false},
  };
  for (const auto& c : cases) {
    auto outcome = Bearer(*method, c.token);
    EXPECT_EQ(outcome.ok, c.ok) << c.name << ": " << (outcome.error ? outcome.error->message : "");
    if (outcome.ok) {
      EXPECT_EQ(outcome.user->Name, "ann");
      EXPECT_EQ(outcome.user->Groups, std::vector<std::string>{"ops"});
      EXPECT_FALSE(outcome.user->IsSuperUser());
    } else {
      ASSERT_TRUE(outcome.error) << c.name;
      // Only a token past (or without) its expiry is reported as expired.
      EXPECT_EQ(outcome.error->expired, c.name == "expired" || c.name == "no expiry") << c.name;
    }
  }
}

TEST_F(OpenIdConnectTest, HeaderCookieAndEscapes) {
  auto method = Make();
  const std::string token = rsa->Sign("RS256", idp->Claims(kClient));
  // `ok` and `error` together tell three outcomes apart: accepted, refused with an error, and no
  // credential at all, where both are false and `error` must be unset.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok, error;
  };
  // The good token is the same in every row, so once "bearer" has been accepted, later rows can be
  // answered from the thread's remembered token; these rows test where the credential is read
  // from, not its verification. "empty cookie" counts as no credential, while "bad escape" is a
  // refusal because decoding fails.
  const Case cases[] = {
      {"nothing", {}, false, false},
      {"bearer", {{"Authorization", "Bearer " + token}}, true, false},
      {"bare token", {{"Authorization", "  " + token + " "}}, true, false},
      {"cookie", {{"Cookie", "a=b; id_token=" + token}}, true, false},
      {"blank header, cookie",
       {{"Authorization", " "}, {"Cookie", "id_token=" + token}},
       true,
       false},
      {"wrong header not retried with cookie",
       {{"Authorization", "Bearer x.y.z"}, {"Cookie", "id_token=" + token}},
       false,
       true},
      {"basic credentials", {{"Authorization", "Basic cm9vdDp4"}}, false, true},
      {"bad escape", {{"Cookie", "id_token=%zz"}}, false, true},
      {"empty cookie", {{"Cookie", "id_token="}}, false, false},
  };
  for (const auto& c : cases) {
    TestRequest request("GET", "/");
    for (const auto& [name, value] : c.headers) request.request.headers.Add(name, value);
    auto outcome = method->Authenticate(request.request);
    EXPECT_EQ(outcome.ok, c.ok) << c.name;
    EXPECT_EQ(outcome.error.has_value(), c.error) << c.name;
  }
}

TEST_F(OpenIdConnectTest, RotatedKeyIsFetchedOnceAndUnknownKeysAreRateLimited) {
  Options options;
  // Long enough for a fetch under the sanitizers (a TLS handshake).
  options.refetchInterval = std::chrono::milliseconds(3000);
  auto method = Make(options);
  // Taken after Make, so the fetch at start-up is already included and the differences below count
  // only refetches.
  const int after_start = idp->KeyFetches();
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));

  idp->Publish({ec256, rotated});  // the provider rotates
  // The first pass in Verify finds no key "k-next", the refetch installs the new set, and the
  // second pass accepts the token within the same request.
  EXPECT_TRUE(Bearer(*method, rotated->Sign("ES256", idp->Claims(kClient))).ok);
  EXPECT_EQ(idp->KeyFetches(), after_start + 1);
  // The slot was filled with the key set from before the refetch, so this request is verified
  // anew. The key is in the current set by now, hence no further fetch.
  EXPECT_TRUE(Bearer(*method, rotated->Sign("ES256", idp->Claims(kClient))).ok);
  EXPECT_EQ(idp->KeyFetches(), after_start + 1);  // cached

  // An unknown key id right after a fetch: refused without another fetch.
  SigningKey stranger = SigningKey::Ec("k-unknown", "P-256");
  // These run inside the 3000 ms that began with the refetch above, so refetchKeys returns early
  // each time and the count has to stay the same.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(Bearer(*method, stranger.Sign("ES256", idp->Claims(kClient))).ok);
  }
  EXPECT_EQ(idp->KeyFetches(), after_start + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  // After 3100 ms the interval is over, so an unknown key id may cause one more fetch. The
  // document has not changed, and the token is still refused.
  EXPECT_FALSE(Bearer(*method, stranger.Sign("ES256", idp->Claims(kClient))).ok);
  EXPECT_EQ(idp->KeyFetches(), after_start + 2);
  // The retired key no longer verifies.
  EXPECT_FALSE(Bearer(*method, rsa->Sign("RS256", idp->Claims(kClient))).ok);
}

TEST_F(OpenIdConnectTest, UnknownKeyIdsDuringASlowKeyFetchAreRefusedAtOnce) {
  Options options;
  // With no interval, only the lock and the generation check are left to hold back extra fetches,
  // which is what this test is about.
  options.refetchInterval = std::chrono::milliseconds(0);
  auto method = Make(options);
  // Every token made first: signing is slow under the sanitizers.
  SigningKey stranger = SigningKey::Ec("k-unknown", "P-256");
  const std::string unknown = stranger.Sign("ES256", idp->Claims(kClient));
  const std::string known = ec256->Sign("ES256", idp->Claims(kClient));
  const std::string fresh = rotated->Sign("ES256", idp->Claims(kClient));
  const int before = idp->KeyFetches();
  // Published after Make, so the authenticator still holds the old set: it knows "k-ec256" but not
  // "k-next".
  idp->Publish({ec256, rotated});
  idp->DelayKeys(std::chrono::milliseconds(5000));
  // The first token of the rotated key fetches the set and waits for it.
  std::atomic<bool> first_done{false}, fetched_ok{false};
  std::thread first([&] {
    fetched_ok = Bearer(*method, fresh).ok;
    first_done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the provider has counted the fetch. From then on the first thread is inside
  // fetchKeys and holds the refetch lock, so the threads started below meet a fetch under way.
  while (idp->KeyFetches() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(idp->KeyFetches(), before + 1);

  // Meanwhile: unknown key ids are refused without waiting for the fetch,
  // and tokens of known keys are still accepted.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> others;
  std::atomic<int> accepted{0};
  // Threads 0 and 2 send the unknown key id, threads 1 and 3 the known one, which gives the 2
  // accepted tokens expected below.
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&, t] {
      auto outcome = Bearer(*method, t % 2 ? known : unknown);
      if (outcome.ok) ++accepted;
      if (!outcome.ok) EXPECT_TRUE(outcome.error);
    });
  }
  for (auto& thread : others) thread.join();
  // The limit is half the 5000 ms delay, so a thread that waited for the fetch would clearly
  // exceed it, while slow machines still have room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(first_done.load()) << "the others waited for the fetch";
  EXPECT_EQ(accepted.load(), 2);
  first.join();
  idp->DelayKeys(std::chrono::milliseconds(0));
  EXPECT_TRUE(fetched_ok.load());
  // Still one fetch: the unknown tokens failed to get the lock and were refused from the old set
  // without asking the provider.
  EXPECT_EQ(idp->KeyFetches(), before + 1);
}

TEST_F(OpenIdConnectTest, RememberedTokenStillExpiresAndFallsWithItsKey) {
  // Shared with the lambda, which keeps its own reference, so the clock lives as long as the
  // authenticators using it. It drives only the token times; the refetch interval uses the steady
  // clock.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(NowSeconds());
  Options options;
  options.refetchInterval = std::chrono::milliseconds(0);
  options.now = [clock] { return clock->load(); };
  auto method = Make(options);
  boost::json::object claims = idp->Claims(kClient);
  // The token ends 60 seconds after the test clock, so moving the clock by 61 puts it just past
  // expiry.
  claims["exp"] = clock->load() + 60;
  const std::string token = ec256->Sign("ES256", claims);
  EXPECT_TRUE(Bearer(*method, token).ok);
  EXPECT_TRUE(Bearer(*method, token).ok);  // remembered
  *clock += 61;
  EXPECT_FALSE(Bearer(*method, token).ok);  // expired, remembered or not
  *clock -= 61;
  // The refusal did not clear the slot, so with the clock turned back the same token is accepted
  // again.
  EXPECT_TRUE(Bearer(*method, token).ok);

  // The provider retires the key; a token of the new key makes the server
  // fetch the set, after which the remembered token is checked again.
  idp->Publish({rotated});
  EXPECT_TRUE(Bearer(*method, rotated->Sign("ES256", idp->Claims(kClient))).ok);
  // The key set pointer has changed and the slot now holds the other token, so this one goes
  // through Verify, where "k-ec256" is no longer found even after a refetch.
  EXPECT_FALSE(Bearer(*method, token).ok);
  // Another instance never takes this thread's remembered token.
  idp->Publish({ec256});
  auto second = Make(options);
  EXPECT_TRUE(Bearer(*second, token).ok);
  // The key has to be withdrawn before `method` is asked. With an interval of 0 it refetches for
  // the unknown key id, and would otherwise find "k-ec256" and accept the token legitimately.
  idp->Publish({rotated});
  // The slot holds this very token, stored by `second`. Only the instance number, and a key set
  // pointer belonging to the other instance, keep `method` from using it.
  EXPECT_FALSE(Bearer(*method, token).ok);
}

TEST_F(OpenIdConnectTest, ConcurrentVerificationAcrossARotation) {
  Options options;
  options.refetchInterval = std::chrono::milliseconds(0);
  auto method = Make(options);
  const std::string old_token = ec256->Sign("ES256", idp->Claims(kClient));
  const std::string new_token = rotated->Sign("ES256", idp->Claims(kClient));
  // "k-ec256" is in both the old and the new set, so the old token must verify whichever set a
  // thread happens to read.
  idp->Publish({ec256, rotated});
  // Tokens of the new key are refused only while another thread's fetch of
  // the set is under way; tokens of the old key never.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0}, new_accepted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      bool got_new = false;
      // Runs at least 10 rounds and goes on, up to 500, until the new token has been accepted.
      // Every second round tries the new token and sleeps 10 ms when refused, which allows the
      // fetch about 2.5 seconds.
      for (int i = 0; i < 10 || (!got_new && i < 500); ++i) {
        // The parity includes the thread number, so at the start half of the threads use the old
        // token while the others already ask for the new key.
        if ((t + i) % 2 == 0) {
          if (!Bearer(*method, old_token).ok) ++failures;
        } else if (!got_new && Bearer(*method, new_token).ok) {
          got_new = true;
        } else if (!got_new) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (got_new) ++new_accepted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(new_accepted.load(), 4);
}

TEST_F(OpenIdConnectTest, ClaimsMapping) {
  auto method = Make();
  // Reads "email" and "roles" instead of the default claims, to show that configured keys replace
  // the defaults rather than add to them.
  auto custom = NewAuthenticator({idp->Issuer(), kClient, "email", "roles", ""}).value;
  ASSERT_TRUE(method && custom);
  struct Case {
    const Authenticator* method;
    boost::json::object claims;
    std::string name;
    std::vector<std::string> groups;
    // Empty means the mapping must succeed; otherwise it is the exact text expected, and name and
    // groups are not looked at.
    std::string error;
  };
  // An empty array is a valid answer, a user without groups, whereas a missing claim is an error.
  // {"a", 1} fails as a whole and does not shrink to "a". The last row has the default claims but
  // not "email", and there is no fallback to them.
  const Case cases[] = {
      {method.get(), {{"name", "ann"}, {"groups", {"a", "b"}}}, "ann", {"a", "b"}, ""},
      {method.get(), {{"name", "ann"}, {"groups", "solo"}}, "ann", {"solo"}, ""},
      {method.get(), {{"name", "ann"}, {"groups", boost::json::array{}}}, "ann", {}, ""},
      {method.get(), {{"groups", {"a"}}}, "", {}, "No Username claim in name"},
      {method.get(),
       {{"name", 7}, {"groups", {"a"}}},
       "",
       {},
       "User name could not be parsed from name"},
      {method.get(), {{"name", "ann"}}, "", {}, "No Groups claim in groups"},
      {method.get(),
       {{"name", "ann"}, {"groups", {"a", 1}}},
       "",
       {},
       "Could not parse Groups claim in groups"},
      {method.get(),
       {{"name", "ann"}, {"groups", 5}},
       "",
       {},
       "Could not parse Groups claim in groups"},
      {custom.get(), {{"email", "b@x"}, {"roles", {"r"}}}, "b@x", {"r"}, ""},
      {custom.get(), {{"name", "b"}, {"groups", {"r"}}}, "", {}, "No Username claim in email"},
  };
  for (const auto& c : cases) {
    // Called directly with plain claims, so rows can leave out issuer, audience and expiry, which
    // Verify would demand.
    auto user = c.method->mapClaimsToUser(c.claims);
    if (c.error.empty()) {
      ASSERT_TRUE(user.ok()) << *user.error;
      EXPECT_EQ(user.value.Name, c.name);
      EXPECT_EQ(user.value.Groups, c.groups);
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(*user.error, c.error);
    }
  }
  // Through a real token too: groups as one text.
  boost::json::object claims = idp->Claims(kClient);
  claims["groups"] = "single";
  auto outcome = Bearer(*method, rsa->Sign("RS256", claims));
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.user->Groups, std::vector<std::string>{"single"});
}

TEST(OpenIdConnectConfigJson, LeavesOutEmptyClaimKeys) {
  // The comparison is on serialized text, so it also fixes the order of the members. The display
  // name appears even when empty, unlike the two claim keys.
  EXPECT_EQ(boost::json::serialize(ToJson({"https://idp", "cid", "", "", ""})),
            R"({"provider_url":"https://idp","client_id":"cid","display_name":""})");
  EXPECT_EQ(
      boost::json::serialize(ToJson({"https://idp", "cid", "email", "groups", ""})),
      R"({"provider_url":"https://idp","client_id":"cid","user_name_field":"email","groups_field":"groups","display_name":""})");
}

}  // namespace
}  // namespace openIdConnect
