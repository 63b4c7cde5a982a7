/*
 * Translates TLS version and cipher suite names to their numeric protocol codes and lists the
 * accepted names. Both lookups lower-case the input and compare it with lower-cased names, so
 * letter case never decides a match. One constant table feeds the suite listing and the suite
 * lookup, so a row added there is listed and accepted at once. Failures come back as text beside
 * the value.
 */
#include "common/utils/tls/tls_names.h"

#include <algorithm>
#include <cctype>

namespace utils {
namespace {

struct CipherSuite {
  const char* name;
  std::uint16_t code;
};

// Row order is visible to callers through GetTLSCipherSuitesNames; rows are kept ascending by
// code.
constexpr CipherSuite kCipherSuites[] = {
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
};

}  // namespace

std::string ToLower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

const std::vector<std::string>& GetTLSVersions() {
  // Positions matter: TLSVersionToCode adds the index to 0x0301, so a name inserted out of order
  // would shift the codes after it.
  static const std::vector<std::string> versions = {"tls_1.0", "tls_1.1", "tls_1.2", "tls_1.3"};
  return versions;
}

std::vector<std::string> GetTLSCipherSuitesNames() {
  std::vector<std::string> names;
  for (const auto& suite : kCipherSuites) names.push_back(ToLower(suite.name));
  return names;
}

std::pair<std::uint16_t, std::optional<std::string>> TLSVersionToCode(const std::string& version) {
  std::string lower = ToLower(version);
  const auto& versions = GetTLSVersions();
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // "TLS_1.2" is lowered to "tls_1.2", found at index 2, and gives 0x0301 + 2 = 0x0303.
    if (versions[i] == lower) return {static_cast<std::uint16_t>(0x0301 + i), std::nullopt};
  }
  return {0, "No such version " + lower};
}

std::pair<std::vector<std::uint16_t>, std::optional<std::string>> TLSCipherSuitesNamesToCodes(
    const std::vector<std::string>& names) {
  std::vector<std::uint16_t> codes;
  for (const auto& name : names) {
    std::string lower = ToLower(name);
    auto found =
        std::find_if(std::begin(kCipherSuites), std::end(kCipherSuites),
                     [&](const CipherSuite& suite) { return ToLower(suite.name) == lower; });
    // The codes converted so far are returned with the error, so callers must check the error
    // before using the list. An empty input gives an empty list and no error.
    if (found == std::end(kCipherSuites)) return {codes, "No such cipher suite " + name};
    codes.push_back(found->code);
  }
  return {codes, std::nullopt};
}

}  // namespace utils
