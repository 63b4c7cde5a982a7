/*
 * Pins the lookups in both directions: letter case is ignored, suite order is kept, and errors
 * quote a version lower-cased but a suite as it was written.
 */
#include "common/utils/tls/tls_names.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(TlsNames, VersionNamesAreCaseInsensitive) {
  struct Case {
    std::string name;
    std::uint16_t code;
    std::optional<std::string> error;
  };
  // The last row lacks the underscore, so it matches no version name.
  const Case cases[] = {
      {"tls_1.0", 0x0301, std::nullopt},
      {"TLS_1.2", 0x0303, std::nullopt},
      {"tls_1.3", 0x0304, std::nullopt},
      {"TLS1.2", 0, "No such version tls1.2"},
  };
  for (const auto& c : cases) {
    auto [code, error] = TLSVersionToCode(c.name);
    EXPECT_EQ(error, c.error) << c.name;
    // The code is compared only where success is expected; on failure the error alone counts.
    if (!c.error) EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST(TlsNames, CipherSuitesKeepOrderAndReportFirstUnknownAsWritten) {
  auto [codes, error] = TLSCipherSuitesNamesToCodes(
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "tls_ecdhe_rsa_with_aes_256_gcm_sha384"});
  EXPECT_FALSE(error);
  // 49199 is 0xC02F and 49200 is 0xC030, in the order the names were given.
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{49199, 49200}));

  auto [partial, unknown] = TLSCipherSuitesNamesToCodes({"TLS_AES_128_GCM_SHA256", "Bogus_Suite"});
  EXPECT_EQ(unknown, "No such cipher suite Bogus_Suite");
  // The suite before the unknown one is still returned.
  EXPECT_EQ(partial, (std::vector<std::uint16_t>{0x1301}));
}

TEST(TlsNames, NamesListedLowerCasedInTableOrder) {
  auto names = GetTLSCipherSuitesNames();
  // Adding or removing a table row means updating this count.
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names.front(), "tls_rsa_with_3des_ede_cbc_sha");
  EXPECT_EQ(names.back(), "tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256");
}

}  // namespace
}  // namespace utils
