/*
 * Checks how the manager combines answers, using stub methods with fixed outcomes, and how the
 * credential helpers parse headers. Each manager is local to its test, so the order of
 * registration is fully known. The stubs are shared between managers, and their call counters show
 * which methods were consulted.
 */
#include "common/auth/authentication/authenticator/authenticator.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace authenticator {
namespace {

using platform::http::testing::TestRequest;

// A method with a fixed outcome that counts its calls.
class Fixed : public Authenticator {
 public:
  Fixed(std::string name, Outcome outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  Outcome Authenticate(const platform::http::Request&) const override {
    ++calls;
    return outcome_;
  }
  std::string GetName() const override { return name_; }
  // Mutable because Authenticate is const; it is a plain int, so the stub suits single-threaded
  // tests only.
  mutable int calls = 0;

 private:
  std::string name_;
  Outcome outcome_;
};

TEST(Manager, NoMethodsIsAConfigurationError) {
  Manager manager;
  TestRequest request("GET", "/");
  Outcome outcome = manager.Authenticate(request.request);
  EXPECT_FALSE(outcome.ok);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, ErrorKind::kConfiguration);
  EXPECT_EQ(outcome.error->message, "No authentication methods configured");
}

// Registers the same stubs in different mixes, so that only the presence of an accepting method
// changes the result.
TEST(Manager, FirstAcceptanceWinsAndErrorsAreCollectedInOrder) {
  auto refusing = std::make_shared<Fixed>("A", Outcome::Refused("bad a"));
  auto absent = std::make_shared<Fixed>("B", Outcome::NoCredential());
  auto refusing2 = std::make_shared<Fixed>("C", Outcome::Refused("bad c"));
  auto accepting = std::make_shared<Fixed>("D", Outcome::Accepted(auth::User{"ann", {"g"}, false}));
  auto after = std::make_shared<Fixed>("E", Outcome::Refused("never"));
  TestRequest request("GET", "/");

  Manager none_accepts;
  for (auto m : {refusing, absent, refusing2}) none_accepts.Register(m);
  Outcome refused = none_accepts.Authenticate(request.request);
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, ErrorKind::kMulti);
  // B found no credential and so adds no line between the texts of A and C.
  EXPECT_EQ(refused.error->message, "bad a\nbad c\n");

  Manager accepts;
  for (auto m : {refusing, absent, accepting, after}) accepts.Register(m);
  Outcome accepted = accepts.Authenticate(request.request);
  EXPECT_TRUE(accepted.ok);
  EXPECT_FALSE(accepted.error);  // earlier errors are dropped
  EXPECT_EQ(accepted.user->Name, "ann");
  // E stands behind the accepting D and must not be asked. This has to be checked before the call
  // with a skip list below, which does reach E.
  EXPECT_EQ(after->calls, 0);

  // Skipped by exact name; with only absent credentials the error is empty.
  Outcome skipped = accepts.Authenticate(request.request, {"A", "D", "d"});
  // Skipping A and D leaves B, which has nothing to say, and E, which refuses. The extra "d"
  // matches no method, as names are compared with case.
  EXPECT_FALSE(skipped.ok);
  ASSERT_TRUE(skipped.error);
  EXPECT_EQ(skipped.error->message, "never\n");
  Manager only_absent;
  only_absent.Register(absent);
  Outcome empty = only_absent.Authenticate(request.request);
  // The error is present even though no method reported one; its empty text is what tells this
  // case from a real refusal.
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->message, "");
}

TEST(Credentials, CookieAndHeaderTable) {
  struct Case {
    std::vector<std::string> cookies;
    std::string name;
    std::optional<std::string> value;
  };
  // Covers a value containing '=', a second Cookie header, quoted values, and names that merely
  // begin or end with the wanted one, which must not match.
  const Case cases[] = {
      {{"basic=abc"}, "basic", "abc"},
      {{"a=1; basic=x=y; c=3"}, "basic", "x=y"},
      {{"a=1", "id_token=\"tok\""}, "id_token", "tok"},
      {{"basicx=1; xbasic=2"}, "basic", std::nullopt},
      {{"basic="}, "basic", ""},
      {{}, "basic", std::nullopt},
  };
  for (const auto& c : cases) {
    TestRequest request("GET", "/");
    for (const auto& cookie : c.cookies) request.request.headers.Add("Cookie", cookie);
    EXPECT_EQ(CookieValue(request.request, c.name), c.value) << c.name;
  }
  TestRequest request("GET", "/");
  // Two values are added to show that the first is used and that only its outer white space goes.
  request.request.headers.Add("Authorization", " \tBasic abc \r\n");
  request.request.headers.Add("Authorization", "second");
  EXPECT_EQ(AuthorizationHeader(request.request), "Basic abc");
}

}  // namespace
}  // namespace authenticator
