// SetTLS: the client-certificate method it registers and the failures that
// end the process.
#include "common/appUtils/server_tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/auth/authentication/authenticator/authenticator.h"
#include "platform/http/testing/tls_test_client.h"

namespace appUtils {
namespace {

// Certificates are generated once per suite and shared through certs_; each test starts from
// Config() and changes only the settings it examines.
class SetTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::string(platform::http::testing::MakeTestCertificates());
  }
  static void TearDownTestSuite() {
    // An empty path means the certificates could not be made, so there is no directory to remove.
    if (!certs_->empty()) std::filesystem::remove_all(*certs_);
    delete certs_;
  }
  // A fatal failure here keeps the test body from running without certificate files.
  void SetUp() override { ASSERT_FALSE(certs_->empty()); }
  static ServerTLSConfig Config() {
    ServerTLSConfig config;
    config.CertPath = *certs_ + "/server.pem";
    config.CertKeyPath = *certs_ + "/server.key";
    return config;
  }
  // Looks in the process-wide manager, where registrations outlast a single test. Each comparison
  // adds 0 or 1.
  static int ClientCertMethods() {
    int count = 0;
    for (const auto& method : authenticator::GetInstance().Authenticators()) {
      count += method->GetName() == "ClientCert";
    }
    return count;
  }
  static std::string* certs_;
};
std::string* SetTLSTest::certs_ = nullptr;

// The counts go 0, 0, 1: a CA file alone, then authentication alone, then both. The order matters
// because nothing unregisters a method, so the case that registers one has to come last.
TEST_F(SetTLSTest, RegistersTheClientCertificateMethodOnlyWithACAFileAndAuthentication) {
  ServerTLSConfig config = Config();
  config.CAFilePath = *certs_ + "/ca.pem";
  EXPECT_TRUE(SetTLS(config));  // AuthenticateClients off: the file is ignored
  EXPECT_EQ(ClientCertMethods(), 0);
  config.CAFilePath.clear();
  config.AuthenticateClients = true;
  EXPECT_TRUE(SetTLS(config));
  EXPECT_EQ(ClientCertMethods(), 0);
  config.CAFilePath = *certs_ + "/ca.pem";
  auto context = SetTLS(config);
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->Http2Offered());
  EXPECT_EQ(ClientCertMethods(), 1);
  EXPECT_FALSE(SetTLS(Config(), /*http2=*/false)->Http2Offered());
}

TEST_F(SetTLSTest, VersionNamesInAnyCase) {
  ServerTLSConfig config = Config();
  config.MinTLSVersion = "TLS_1.2";
  config.MaxTLSVersion = "tls_1.3";
  EXPECT_TRUE(SetTLS(config));
}

using SetTLSDeathTest = SetTLSTest;

// The alias forms a second suite, so the certificates are made again for it. Each EXPECT_DEATH
// statement runs in a child process, which leaves this process alive for the next case.
TEST_F(SetTLSDeathTest, FailuresEndTheProcess) {
  ServerTLSConfig config = Config();
  config.AuthenticateClients = true;
  config.CAFilePath = *certs_ + "/absent.pem";
  EXPECT_DEATH(SetTLS(config), "open .*absent.pem: No such file or directory");
  std::string empty = *certs_ + "/empty.pem";
  // The temporary stream closes at the end of the statement, so the text is on disk before SetTLS
  // reads it.
  std::ofstream(empty) << "nothing\n";
  config.CAFilePath = empty;
  EXPECT_DEATH(SetTLS(config), "Could not add ca certificate");
  ServerTLSConfig bad = Config();
  bad.CertPath = *certs_ + "/client.pem";  // not the key's certificate
  EXPECT_DEATH(SetTLS(bad), "");
  bad = Config();
  bad.MinTLSVersion = "tls_2";
  EXPECT_DEATH(SetTLS(bad), "No such version tls_2");
  bad = Config();
  // The first name is accepted, so the message shows that one unknown suite is enough to fail.
  bad.CipherSuitNames = {"TLS_AES_128_GCM_SHA256", "Nope_Suite"};
  EXPECT_DEATH(SetTLS(bad), "No such cipher suite Nope_Suite");
}

}  // namespace
}  // namespace appUtils
