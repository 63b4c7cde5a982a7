// HTTPS and HTTP/2 for integration tests: libcurl with a test CA, optional
// client certificates and protocol choices, and test certificates made with
// the openssl command-line tool.
#pragma once

#include <string>
#include <vector>

#include "platform/http/testing/http_test_client.h"

namespace platform::http::testing {

struct TlsClientOptions {
  std::string ca_file;    // trusted for the server's certificate
  std::string cert_file;  // client certificate chain (PEM), optional
  std::string key_file;
  bool http2 = false;         // offer h2 by ALPN (else HTTP/1.1 only)
  std::string tls13_ciphers;  // curl's cipher lists, when set
  std::string tls12_ciphers;
  long max_version = 0;  // CURL_SSLVERSION_MAX_* when set
};

using TlsClientResponse = ClientResponse;

TlsClientResponse SendTls(const ClientRequest& request, const TlsClientOptions& options);

// Runs make_test_certs.sh into a fresh temporary directory and returns it
// (empty when the tool failed). Files: see the script.
std::string MakeTestCertificates();

// Runs a shell command with a time limit; returns its exit status and puts
// standard output and error into `output`.
int RunCommand(const std::string& command, std::string& output);

}  // namespace platform::http::testing
