// Names of the TLS protocol versions and cipher suites the listeners accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace utils {

// "tls_1.0" ... "tls_1.3", in that order.
const std::vector<std::string>& GetTLSVersions();
// The accepted cipher-suite names, lower-cased, in table order.
std::vector<std::string> GetTLSCipherSuitesNames();

// Code of a version name (compared lower-cased), or the error
// "No such version " + the lower-cased name.
std::pair<std::uint16_t, std::optional<std::string>> TLSVersionToCode(const std::string& version);
// Codes of cipher-suite names (any letter case), in the order given; the first
// unknown name ends the conversion with "No such cipher suite " + that name.
std::pair<std::vector<std::uint16_t>, std::optional<std::string>> TLSCipherSuitesNamesToCodes(
    const std::vector<std::string>& names);

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator);
std::string ToLower(std::string text);

}  // namespace utils
