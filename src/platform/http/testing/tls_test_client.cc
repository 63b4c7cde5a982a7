/*
 * Runs one HTTPS exchange by putting TLS settings into the configure hook of a copied request,
 * then sending it through the plain test client. Separately, it runs shell commands with captured
 * output, which is also how the test certificates are made. No state is kept between calls.
 */
#include "platform/http/testing/tls_test_client.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace platform::http::testing {

TlsClientResponse SendTls(const ClientRequest& request, const TlsClientOptions& options) {
  ClientRequest configured = request;
  // options is held by reference because the hook is used only while Send runs below; the caller's
  // own hook is copied.
  configured.configure = [&options, outer = request.configure](void* handle) {
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.cert_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, options.cert_file.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, options.key_file.c_str());
    }
    if (!options.tls13_ciphers.empty()) {
      curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, options.tls13_ciphers.c_str());
    }
    if (!options.tls12_ciphers.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, options.tls12_ciphers.c_str());
    }
    if (options.max_version != 0) {
      // libcurl packs both limits into one number, the maximum in the upper bits, so setting a
      // maximum here also sets TLS 1.2 as the minimum.
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | options.max_version);
    }
    // Runs last, so the caller's hook can override the settings made above.
    if (outer) outer(handle);
  };
  // A new handle for each call, so no kept-alive connection carries over.
  HttpTestClient client;
  return client.Send(configured);
}

int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  std::string full = "timeout 30 sh -c '" + command + "' 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The output was read to its end first, so the child cannot block on a full pipe while this
  // waits. A command that runs out of time yields 124, the exit status of timeout.
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeTestCertificates() {
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kivo-tls-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "";
  std::string dir = pattern;
  std::string output;
  if (RunCommand(std::string(KIVO_MAKE_TEST_CERTS) + " " + dir, output) != 0) return "";
  return dir;
}

}  // namespace platform::http::testing
