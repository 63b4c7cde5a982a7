// The client-certificate method on chains made by the test set-up.
#include "common/auth/authentication/authenticators/clientCert/client_cert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/http/testing/tls_test_client.h"
#include "platform/http/tls_context.h"

namespace clientCert {
namespace {

// Feeds generated certificates straight into request objects, so the method is tested without a
// TLS handshake. The files are made once per suite and only read by the tests.
class ClientCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::string(platform::http::testing::MakeTestCertificates());
  }
  static void TearDownTestSuite() {
    std::string ignored;
    // The command's output is discarded, and the removal is skipped when no directory was made.
    if (!certs_->empty()) platform::http::testing::RunCommand("rm -rf " + *certs_, ignored);
    delete certs_;
  }
  void SetUp() override { ASSERT_FALSE(certs_->empty()); }

  // Reads the certificates of one file in the DER form that both the constructor and a request's
  // peer_certificates take.
  static std::vector<std::string> Pem(const std::string& name) {
    std::ifstream file(*certs_ + "/" + name);
    return platform::http::ParsePemCertificates(
        std::string(std::istreambuf_iterator<char>(file), {}));
  }

  // The chain must start with the client's own certificate, since Authenticate treats the rest as
  // intermediates.
  static platform::http::Request Presenting(std::vector<std::string> chain) {
    platform::http::Request request;
    request.tls = true;
    request.peer_certificates = std::move(chain);
    return request;
  }

  static std::string* certs_;
};
std::string* ClientCertTest::certs_ = nullptr;

// The subject carries two organization values, and comparing whole vectors checks their order as
// well as their presence.
TEST_F(ClientCertTest, NameFromCommonNameGroupsFromOrganizations) {
  Authenticator method(Pem("ca.pem"));
  EXPECT_EQ(method.GetName(), "ClientCert");
  auto outcome = method.Authenticate(Presenting(Pem("client.pem")));
  ASSERT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.user->Name, "builder-1");
  EXPECT_EQ(outcome.user->Groups, (std::vector<std::string>{"builders", "admins"}));
  EXPECT_FALSE(outcome.user->IsSuperUser());
}

// Each row fixes two separate facts: whether the request was accepted and whether an error was
// set. Plain HTTP and a missing certificate give neither, while a certificate that fails
// verification gives an error.
TEST_F(ClientCertTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    bool tls;
    bool ok;
    bool error;
    std::string user;
  };
  // The file holds the leaf followed by its intermediate. One row presents both and passes;
  // another presents only the front element, so no path to the root can be built.
  auto inter_chain = Pem("leaf_inter_chain.pem");
  const Case cases[] = {
      {"plain HTTP", Pem("client.pem"), false, false, false, ""},
      {"no certificate", {}, true, false, false, ""},
      {"intermediate presented by the client", inter_chain, true, true, false, "via-intermediate"},
      {"intermediate missing", {inter_chain.front()}, true, false, true, ""},
      {"another CA", Pem("other.pem"), true, false, true, ""},
      {"no client-auth usage", Pem("noeku.pem"), true, false, true, ""},
      {"expired", Pem("expired.pem"), true, false, true, ""},
      {"garbage", {"not a certificate"}, true, false, true, ""},
  };
  Authenticator method(Pem("ca.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Presenting(c.chain);
    // Overrides the flag Presenting sets, so the plain HTTP row still carries a certificate and
    // shows that the flag alone rules it out.
    request.tls = c.tls;
    auto outcome = method.Authenticate(request);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.error.has_value(), c.error);
    if (c.error) EXPECT_FALSE(outcome.error->message.empty());
    if (c.ok) EXPECT_EQ(outcome.user->Name, c.user);
  }
}

// Kept out of the table above, which requires each refusal to have a text. Here the chain verifies
// and only the name is missing, so OpenSSL has no failure to report.
TEST_F(ClientCertTest, NoCommonNameIsRefusedWithAnEmptyText) {
  Authenticator method(Pem("ca.pem"));
  auto outcome = method.Authenticate(Presenting(Pem("nocn.pem")));
  EXPECT_FALSE(outcome.ok);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, "");
}

TEST_F(ClientCertTest, TrustsOnlyTheGivenRoots) {
  // A chain to a root that is not in the CA file (here: the system would
  // have accepted it at the handshake) is refused.
  Authenticator method(Pem("other_ca.pem"));
  // The two files swap roles compared with the table above: client.pem fails and other.pem passes,
  // so the given roots decide, not anything in the certificates themselves.
  EXPECT_FALSE(method.Authenticate(Presenting(Pem("client.pem"))).ok);
  EXPECT_TRUE(method.Authenticate(Presenting(Pem("other.pem"))).ok);
}

}  // namespace
}  // namespace clientCert
