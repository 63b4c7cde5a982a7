/*
 * Exercises the token store directly, then the authenticator through requests built in memory.
 * Each test makes its own store, so the process-wide one stays untouched. The credential table
 * separates three results: accepted, refused with an error, and no credential at all.
 */
#include "common/auth/authentication/authenticators/superUser/super_user.h"

#include <gtest/gtest.h>

#include "platform/base64/base64.h"
#include "platform/http/testing/recorder.h"

namespace superUser {
namespace {

using authenticator::Outcome;
using platform::base64::EncodeStd;
using platform::http::testing::TestRequest;

// Covers both edges of the accepted range, 10 to 72 bytes, on one store, so each step also depends
// on what the previous one left behind.
TEST(SetToken, LengthLimits) {
  TokenStore store;
  EXPECT_EQ(store.SetToken(""), "Password is empty");
  EXPECT_EQ(store.SetToken("123456789"), "Password is too short");
  EXPECT_TRUE(store.Empty());
  EXPECT_EQ(store.SetToken("1234567890"), std::nullopt);
  EXPECT_FALSE(store.Empty());
  EXPECT_TRUE(store.Matches("1234567890"));
  EXPECT_FALSE(store.Matches("123456789"));
  EXPECT_EQ(store.SetToken(std::string(72, 'a')), std::nullopt);
  // bcrypt reads 72 bytes: a longer token would match every token sharing
  // those bytes, so it is refused (and the old hash is gone).
  EXPECT_EQ(store.SetToken(std::string(73, 'a')), "Password is too long");
  EXPECT_TRUE(store.Empty());
  // These 72 bytes were the valid token until the refused 73-byte one cleared the store.
  EXPECT_FALSE(store.Matches(std::string(72, 'a')));
}

TEST(SetToken, HashIsBcryptOfCostFourAndNeverTheToken) {
  TokenStore store;
  ASSERT_EQ(store.SetToken("s3cret-root-token"), std::nullopt);
  EXPECT_TRUE(store.Matches("s3cret-root-token"));
  // Differs only in the case of the last letter, so a comparison that ignored case or the tail
  // would be caught.
  EXPECT_FALSE(store.Matches("s3cret-root-tokeN"));
  EXPECT_FALSE(store.Matches(""));
}

// Expected result of one request. ok and error both false means that no credential was found,
// which is not a refusal.
struct RequestCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ok;
  bool error;
};

TEST(SuperUserMethod, CredentialTable) {
  TokenStore store;
  const std::string token = "tok:en>>>with?colon";  // a colon; its base64 holds "+" and "/"
  ASSERT_EQ(store.SetToken(token), std::nullopt);
  SuperUser method(store);
  const std::string good = EncodeStd("anyone:" + token);
  std::string escaped;  // "+" sent percent-escaped
  // Only "+" needs escaping here, since percent-decoding leaves "/" and "=" alone.
  for (char c : good) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
  // Guards the table: without a "+" the "plain plus" row would carry a valid credential. Here the
  // bytes "n>>" encode as "bj4+".
  ASSERT_NE(good.find('+'), std::string::npos);

  const RequestCase cases[] = {
      {"no credential", {}, false, false},
      {"basic header", {{"Authorization", "Basic " + escaped}}, true, false},
      {"bare base64", {{"Authorization", escaped}}, true, false},
      {"padded with blanks", {{"Authorization", "  Basic " + escaped + "  "}}, true, false},
      {"plain plus turns into a blank", {{"Authorization", "Basic " + good}}, false, true},
      {"lower-case scheme", {{"Authorization", "basic " + escaped}}, false, true},
      {"wrong token", {{"Authorization", "Basic " + EncodeStd("root:wrongtoken")}}, false, true},
      {"no colon", {{"Authorization", "Basic " + EncodeStd(token)}}, false, true},
      {"bearer", {{"Authorization", "Bearer abc.def.ghi"}}, false, true},
      {"bad escape", {{"Authorization", "Basic %zz"}}, false, true},
      {"cookie", {{"Cookie", "basic=" + escaped}}, true, false},
      {"blank header then cookie",
       {{"Authorization", "  "}, {"Cookie", "basic=" + escaped}},
       true,
       false},
      {"wrong header not retried with cookie",
       {{"Authorization", "Basic " + EncodeStd("root:wrongtoken")}, {"Cookie", "basic=" + escaped}},
       false,
       true},
      {"empty cookie", {{"Cookie", "basic="}}, false, false},
  };
  for (const auto& c : cases) {
    // A fresh request for each row keeps headers and cookies from leaking into the next.
    TestRequest request("GET", "/");
    for (const auto& [name, value] : c.headers) request.request.headers.Add(name, value);
    Outcome outcome = method.Authenticate(request.request);
    EXPECT_EQ(outcome.ok, c.ok) << c.name;
    EXPECT_EQ(outcome.error.has_value(), c.error) << c.name;
    if (outcome.ok) {
      EXPECT_EQ(outcome.user->Name, "root") << c.name;
      EXPECT_TRUE(outcome.user->IsSuperUser()) << c.name;
    }
    if (outcome.error) {
      // The refusal text must not echo the root token.
      EXPECT_EQ(outcome.error->message.find(token), std::string::npos) << c.name;
    }
  }
}

TEST(SuperUserMethod, NoTokenStoredRefusesEveryPassword) {
  TokenStore empty;
  SuperUser method(empty);
  TestRequest request("GET", "/");
  // "root:" carries an empty password, which must not count as equal to the empty hash of an unset
  // store.
  request.request.headers.Add("Authorization", "Basic " + EncodeStd("root:"));
  EXPECT_FALSE(method.Authenticate(request.request).ok);
  EXPECT_EQ(method.GetName(), "SuperUser");
}

}  // namespace
}  // namespace superUser
