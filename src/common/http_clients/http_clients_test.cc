/*
 * Exercises outbound clients against local servers whose certificates come from a CA made for the
 * test. Most cases write PEM or keystore files into a temporary directory, turn them into a client
 * configuration through Build and compare the server's echoed reply. The remaining ones cover
 * settings that cannot be built, a peer that never answers, an oversized reply and the factory
 * that reads stored settings.
 */
#include "common/http_clients/http_clients.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tls_helper/testing/test_pki.h"
#include "tls_helper/testing/tls_test_server.h"

namespace http_clients {
namespace {

namespace fs = std::filesystem;
using tls_helper::testing::TestCa;
using tls_helper::testing::TestReply;
using tls_helper::testing::TestRequestSeen;
using tls_helper::testing::TlsTestServer;
using tls_helper::testing::WriteFile;

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files,
    // which TearDown deletes.
    dir = fs::temp_directory_path() / ("kivo_out_" + std::to_string(getpid()));
    fs::create_directories(dir);
    WriteFile(Path("ca.pem"), ca.Root().CertPem());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) { return (dir / name).string(); }

  KivoHTTPClientConfig Build(const cent_common::TLSCerts& certs) {
    auto tls = TLSClientConfiguration(certs);
    // A helper that returns a value cannot use ASSERT, so a failed build is recorded here and the
    // test carries on with the settings it got.
    EXPECT_TRUE(tls.ok()) << (tls.error ? tls.error->message : "");
    KivoHTTPClientConfig conf;
    conf.TLSClientConfig = tls.value;
    return conf;
  }

  fs::path dir;
  TestCa ca;
  // Has to be declared after the CA: members are initialized in declaration order, and this one is
  // issued by it.
  tls_helper::testing::Issued server_identity = ca.Issue("localhost", true);
};

// Reflects what the server saw, so a test can check method, target and client certificate in one
// string; "cn=" with nothing after it means no client name was seen.
TestReply Echo(const TestRequestSeen& seen) {
  return TestReply{200, seen.method + " " + seen.target + " cn=" + seen.client_common_name};
}

TEST_F(OutboundTest, TrustFollowsCaCertAndSkipVerification) {
  TlsTestServer server(server_identity, Echo);
  struct Case {
    std::string name;
    cent_common::TLSCerts certs;
    bool ok;
  };
  cent_common::TLSCerts with_ca;
  with_ca.CACert = Path("ca.pem");
  cent_common::TLSCerts with_root;
  with_root.RootCert = Path("ca.pem");
  cent_common::TLSCerts skip;
  skip.SkipTLSVerification = true;
  // The first case must fail because the test CA is not among the system's roots; the others
  // differ from it by one setting each.
  const Case cases[] = {
      {"system roots only", {}, false},
      {"ca-cert", with_ca, true},
      {"root cert", with_root, true},
      {"skip verification", skip, true},
  };
  for (const auto& c : cases) {
    KivoHttpClient client(Build(c.certs));
    auto reply = client.Get(server.Url() + "/x?y=1");
    EXPECT_EQ(reply.ok(), c.ok) << c.name << ": " << (reply.error ? reply.error->message : "");
    if (reply.ok()) {
      EXPECT_EQ(reply.value.status, 200);
      EXPECT_EQ(reply.value.body, "GET /x?y=1 cn=");
      EXPECT_EQ(reply.value.contentType, "application/json");
    } else {
      // A certificate that fails verification ends the handshake, so it counts as a transport
      // error, not a configuration error.
      EXPECT_EQ(reply.error->kind, Error::kTransport);
    }
  }
}

TEST_F(OutboundTest, PresentsTheKeystoreOrPemClientCertificate) {
  TlsTestServer server(server_identity, Echo, &ca.Root());
  auto from_keystore = ca.Issue("keystore-client", false);
  auto from_pem = ca.Issue("pem-client", false);
  WriteFile(Path("client.p12"), from_keystore.Pkcs12("store-pass"));
  WriteFile(Path("client.pem"), from_pem.CertPem());
  WriteFile(Path("client.key"), from_pem.KeyPem());

  cent_common::TLSCerts certs;
  certs.CACert = Path("ca.pem");
  certs.ClientCert = Path("client.pem");
  certs.ClientCertKey = Path("client.key");
  EXPECT_EQ(KivoHttpClient(Build(certs)).Get(server.Url() + "/").value.body, "GET / cn=pem-client");
  // The PEM pair stays set, so two certificates are now configured and the reply shows which one
  // is presented.
  certs.ClientKeyStore = Path("client.p12");
  certs.KeyStorePass = "store-pass";  // the keystore's certificate comes first
  EXPECT_EQ(KivoHttpClient(Build(certs)).Get(server.Url() + "/").value.body,
            "GET / cn=keystore-client");

  // One unusable source fails the whole configuration, even though the PEM pair would still load.
  certs.KeyStorePass = "wrong";
  EXPECT_FALSE(TLSClientConfiguration(certs).ok());
}

// Covers two different failures: a file that cannot be opened, and one that opens but holds no PEM
// certificate.
TEST_F(OutboundTest, ConfigurationErrors) {
  WriteFile(Path("empty.pem"), "no certificates here\n");
  cent_common::TLSCerts missing;
  missing.CACert = Path("absent.pem");
  cent_common::TLSCerts empty;
  empty.CACert = Path("empty.pem");
  auto a = TLSClientConfiguration(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error->message.find("absent.pem"), std::string::npos);
  auto b = TLSClientConfiguration(empty);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error->message, "Could not add " + Path("empty.pem") + " to Root Certificates");
}

TEST_F(OutboundTest, RequestLimitEndsAStalledExchange) {
  // A listener that never accepts: the connection opens, nothing answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one and getsockname reads it back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog by itself, so the client connects and then
  // waits for a TLS reply that never comes.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  EXPECT_EQ(KivoHttpClient(KivoHTTPClientConfig{}).Config().RequestTimeout,
            std::chrono::seconds(15));
  KivoHTTPClientConfig conf;
  conf.RequestTimeout = std::chrono::milliseconds(300);
  KivoHttpClient client(conf);
  auto started = std::chrono::steady_clock::now();
  auto reply = client.Get(url);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->kind, Error::kTimeout) << reply.error->message;
  // Five seconds leaves room for a slow machine yet is below the 15 s default, so passing shows
  // that the 300 ms setting was used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  close(fd);
}

TEST_F(OutboundTest, ReplyBodyLimit) {
  TlsTestServer server(server_identity, [](const TestRequestSeen&) {
    return TestReply{200, std::string(5000, 'x')};
  });
  cent_common::TLSCerts certs;
  certs.CACert = Path("ca.pem");
  KivoHttpClient client(Build(certs));
  Request request;
  request.url = server.Url() + "/big";
  // The reply has 5000 bytes, so 4096 must refuse it while 5000, an exact fit, must let it through
  // on the same client.
  request.maxResponseBytes = 4096;
  auto reply = client.Do(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->kind, Error::kTooLarge);
  request.maxResponseBytes = 5000;
  EXPECT_EQ(client.Do(request).value.body.size(), 5000u);
}

TEST_F(OutboundTest, FactoryMakesIndependentClientsFromTheStoredSettings) {
  // This needs a process in which no settings have been stored yet; the other tests here construct
  // their clients directly and leave the store alone.
  EXPECT_EQ(GetDefaultClient(), nullptr);
  EXPECT_EQ(GetClientConfiguration().error->message, "Could not get saved TLS configuration");
  TlsTestServer server(server_identity, Echo);
  cent_common::TLSCerts certs;
  certs.CACert = Path("ca.pem");
  SetClientConfiguration(Build(certs));
  auto first = GetDefaultClient();
  auto second = GetLogAgentClient();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->Config().RequestTimeout, std::chrono::seconds(15));
  EXPECT_EQ(first->Get(server.Url() + "/a").value.status, 200);
  EXPECT_EQ(second->Post(server.Url() + "/b", "text/plain", "hi").value.body, "POST /b cn=");
}

}  // namespace
}  // namespace http_clients
