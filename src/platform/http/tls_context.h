// TLS settings of one HTTPS listener and the loaded context built from them.
// The context is immutable once built and shared by every connection of the
// listener; OpenSSL stays inside the implementation files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

struct TlsSettings {
  // PEM files: the certificate chain (leaf first) and its private key.
  std::string certificate_file;
  std::string key_file;
  // Protocol versions as wire codes (0x0301 TLS 1.0 ... 0x0304 TLS 1.3);
  // 0 leaves the library's default. The two are not compared.
  std::uint16_t min_version = 0;
  std::uint16_t max_version = 0;
  // Cipher suites as registry codes, offered exactly and in this order with
  // the server's preference deciding; empty keeps the library's defaults.
  std::vector<std::uint16_t> cipher_suites;
  // Ask every client for a certificate and verify one when presented
  // (against the system roots and `client_authorities`); a client without
  // one is still accepted.
  bool verify_client_certificates = false;
  // DER certificates trusted for client certificates besides the system roots.
  std::vector<std::string> client_authorities;
  // Offer HTTP/2 by ALPN (when the versions and suites allow it).
  bool http2 = true;
  // Longest time from accepting a connection to a finished handshake.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

struct TlsError {
  enum class Kind { kCertificate, kVersion, kCipherSuites, kInternal };
  Kind kind;
  std::string text;
};

class TlsContext {
 public:
  struct Built {
    std::shared_ptr<const TlsContext> context;
    std::optional<TlsError> error;
  };
  static Built Create(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Whether ALPN offers "h2": asked for, and the versions and suites leave
  // at least one combination HTTP/2 permits (TLS 1.2+ with an ephemeral key
  // exchange and an AEAD suite, or TLS 1.3).
  bool Http2Offered() const { return http2_; }
  std::chrono::milliseconds HandshakeTimeout() const { return handshake_timeout_; }
  // The library's context (an SSL_CTX*), for the server's connections.
  void* Native() const { return ctx_; }

 private:
  TlsContext() = default;
  void* ctx_ = nullptr;
  bool http2_ = false;
  std::chrono::milliseconds handshake_timeout_{};
};

// Every certificate of a PEM text, DER-encoded, in file order; blocks that do
// not parse are skipped.
std::vector<std::string> ParsePemCertificates(const std::string& pem);

// The OpenSSL name of a cipher-suite code of the accepted table, or nothing.
std::optional<std::string> CipherSuiteLibraryName(std::uint16_t code);

}  // namespace platform::http
