/*
 * Issues throw-away certificates from a test authority, writes them to files in several formats
 * and loads them through the public functions. One test runs a table of good and bad keystores,
 * one replaces the file under a live Certificate, and one loads separate certificate and key
 * files. Loaded certificates are told apart by their common name.
 */
#include "tls_helper/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>

#include "tls_helper/testing/test_pki.h"

namespace tls_helper {
namespace {

namespace fs = std::filesystem;
using testing::TestCa;
using testing::WriteFile;

// The directory name contains the process id, so test processes running side by side do not share
// files. TearDown removes it after each test.
class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kivo_cert_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) { return (dir / name).string(); }
  fs::path dir;
  TestCa ca;
};

// The buffer starts zeroed, so a certificate without a common name gives an empty string.
std::string CommonName(const std::shared_ptr<X509>& cert) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
  return name;
}

TEST_F(CertificateTest, KeystoreFormats) {
  auto client = ca.Issue("client-a", false);
  auto other = ca.Issue("client-b", false);
  WriteFile(Path("a.p12"), client.Pkcs12("changeit"));
  // The client certificate comes first because the parser takes the first one as the leaf; with
  // the root in front, the key would not match.
  WriteFile(Path("a.pem"), client.CertPem() + ca.Root().CertPem() + client.KeyPem());
  WriteFile(Path("mismatch.pem"), client.CertPem() + other.KeyPem());
  WriteFile(Path("cert-only.pem"), client.CertPem());
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  WriteFile(Path("jceks"), std::string("\xCE\xCE\xCE\xCE\x00\x00\x00\x02", 8));
  WriteFile(Path("junk"), "not a keystore");

  struct Case {
    std::string file, password;
    bool ok;
    std::string error;
  };
  // `error` is a fragment the message must contain. "ignored" succeeds because the PEM key is not
  // encrypted, so the password is never asked for.
  const Case cases[] = {
      {"a.p12", "changeit", true, ""},
      {"a.p12", "wrong", false, "PKCS #12"},
      {"a.pem", "ignored", true, ""},
      {"mismatch.pem", "", false, "does not match"},
      {"cert-only.pem", "", false, "private key"},
      {"jceks", "x", false, "JCEKS keystores are not supported"},
      {"junk", "x", false, "PKCS #12"},
      {"missing", "x", false, "open"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Certificate> certificate;
    auto error = BuildCertificate(Path(c.file), c.password, certificate);
    EXPECT_EQ(!error.has_value(), c.ok) << c.file << " " << (error ? error->message : "");
    if (error) {
      EXPECT_NE(error->message.find(c.error), std::string::npos) << error->message;
      // The message must not reveal the password. An empty password would be found in any text, so
      // a character that no message contains stands in for it.
      EXPECT_EQ(error->message.find(c.password.empty() ? "\x01" : c.password), std::string::npos);
      // A failed build must leave the caller's pointer null.
      EXPECT_FALSE(certificate);
    } else {
      ASSERT_TRUE(certificate && certificate->Get());
      EXPECT_EQ(CommonName(certificate->Get()->leaf), "client-a") << c.file;
    }
  }
}

TEST_F(CertificateTest, ReloadReplacesThePairAndKeepsItOnFailure) {
  WriteFile(Path("ks.p12"), ca.Issue("first", false).Pkcs12("pw"));
  std::shared_ptr<Certificate> certificate;
  ASSERT_EQ(BuildCertificate(Path("ks.p12"), "pw", certificate), std::nullopt);
  // Held across the reload to show that replacing the cached pair does not alter or free the one
  // in use.
  auto first = certificate->Get();
  WriteFile(Path("ks.p12"), ca.Issue("second", false).Pkcs12("pw"));
  ASSERT_EQ(certificate->Reload(), std::nullopt);
  EXPECT_EQ(CommonName(certificate->Get()->leaf), "second");
  EXPECT_EQ(CommonName(first->leaf), "first");  // readers keep what they hold
  WriteFile(Path("ks.p12"), "broken");
  // The failed reload must leave "second" in place, not an empty pair.
  EXPECT_NE(certificate->Reload(), std::nullopt);
  EXPECT_EQ(CommonName(certificate->Get()->leaf), "second");
}

TEST_F(CertificateTest, PemPair) {
  auto client = ca.Issue("pem-client", false);
  WriteFile(Path("c.pem"), client.CertPem());
  WriteFile(Path("k.pem"), client.KeyPem());
  CertAndKey pair;
  ASSERT_EQ(LoadPemPair(Path("c.pem"), Path("k.pem"), pair), std::nullopt);
  EXPECT_EQ(CommonName(pair.leaf), "pem-client");
  // A key file in the certificate's place yields no certificate; below, a certificate file in the
  // key's place yields no key. Both must fail even though `pair` still holds the good result from
  // before.
  EXPECT_NE(LoadPemPair(Path("k.pem"), Path("k.pem"), pair), std::nullopt);
  EXPECT_NE(LoadPemPair(Path("c.pem"), Path("c.pem"), pair), std::nullopt);
}

}  // namespace
}  // namespace tls_helper
