/*
 * Turns the server's TLS configuration into a ready context, treating each invalid setting as
 * fatal. SetTLS first builds a context from the certificate and key alone, then adds version
 * limits, cipher suites and client verification to the same settings, and builds the context it
 * returns. With client verification on, it also registers a certificate authenticator with the
 * shared authenticator instance, so calling it has an effect beyond the returned value.
 */
#include "common/appUtils/server_tls.h"

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/auth/authentication/authenticator/authenticator.h"
#include "common/auth/authentication/authenticators/clientCert/client_cert.h"
#include "common/utils/tls/tls_names.h"

namespace appUtils {

namespace {

std::string Bracketed(const std::vector<std::string>& items) {
  return "[" + utils::JoinStrings(items, " ") + "]";
}

// LOG(FATAL) ends the process, so a returned code belongs to a known name. The valid options are
// logged first, while that is still possible.
std::uint16_t VersionCode(const std::string& name) {
  auto [code, error] = utils::TLSVersionToCode(name);
  if (error) {
    LOG(ERROR) << "Could not configure TLS Version, options are: "
               << utils::JoinStrings(utils::GetTLSVersions(), ", ");
    LOG(FATAL) << *error;
  }
  return code;
}

}  // namespace

std::shared_ptr<const platform::http::TlsContext> SetTLS(const ServerTLSConfig& stlsConfig,
                                                         bool http2) {
  platform::http::TlsSettings settings;
  settings.certificate_file = stlsConfig.CertPath;
  settings.key_file = stlsConfig.CertKeyPath;
  settings.http2 = http2;

  // The certificate first: its failure is the one reported when several
  // settings are wrong.
  auto certificate_only = platform::http::TlsContext::Create(settings);
  if (certificate_only.error) {
    LOG(INFO) << "Could not set up tls from given cert files";
    LOG(FATAL) << certificate_only.error->text;
  }

  // An empty name leaves the limit at the default in TlsSettings.
  if (!stlsConfig.MinTLSVersion.empty())
    settings.min_version = VersionCode(stlsConfig.MinTLSVersion);
  if (!stlsConfig.MaxTLSVersion.empty())
    settings.max_version = VersionCode(stlsConfig.MaxTLSVersion);

  if (!stlsConfig.CipherSuitNames.empty()) {
    std::cout << "Setting cipher suits  " << Bracketed(stlsConfig.CipherSuitNames) << std::endl;
    auto [codes, error] = utils::TLSCipherSuitesNamesToCodes(stlsConfig.CipherSuitNames);
    if (error) {
      LOG(ERROR) << "Could not configure TLS Ciphers, options are: "
                 << utils::JoinStrings(utils::GetTLSCipherSuitesNames(), ", ");
      LOG(FATAL) << *error;
    }
    // The codes are printed in decimal, so 0x1301 appears as 4865.
    std::vector<std::string> decimal;
    for (std::uint16_t code : codes) decimal.push_back(std::to_string(code));
    std::cout << "selectedSuites  " << Bracketed(decimal) << std::endl;
    settings.cipher_suites = codes;
  }

  // Both conditions are needed: a CA file without AuthenticateClients is not even opened.
  if (!stlsConfig.CAFilePath.empty() && stlsConfig.AuthenticateClients) {
    LOG(INFO) << "Adding " << stlsConfig.CAFilePath << " to root CA";
    std::ifstream file(stlsConfig.CAFilePath, std::ios::binary);
    if (!file) LOG(FATAL) << "open " << stlsConfig.CAFilePath << ": " << std::strerror(errno);
    std::string pem(std::istreambuf_iterator<char>(file), {});
    std::vector<std::string> authorities = platform::http::ParsePemCertificates(pem);
    // A file that opens but yields no certificate stops start-up here, before verification is
    // switched on with an empty list of authorities.
    if (authorities.empty()) LOG(FATAL) << "Could not add ca certificate";
    settings.verify_client_certificates = true;
    // Copied here because the next statement moves the list into the authenticator. Both then hold
    // the same authorities; swapping the two steps would leave the settings with an empty list.
    settings.client_authorities = authorities;
    authenticator::GetInstance().Register(
        std::make_shared<clientCert::Authenticator>(std::move(authorities)));
  }

  // Builds again from the full settings, since the first context knew only the certificate, key
  // and http2 flag.
  auto built = platform::http::TlsContext::Create(settings);
  if (built.error) LOG(FATAL) << built.error->text;
  return built.context;
}

}  // namespace appUtils
