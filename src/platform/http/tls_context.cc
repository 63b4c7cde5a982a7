#include "platform/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace platform::http {

namespace {

struct SuiteName {
  std::uint16_t code;
  const char* name;
};

// The accepted suites with their OpenSSL names.
constexpr SuiteName kSuites[] = {
    {0x000A, "DES-CBC3-SHA"},
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

bool IsTls13Suite(std::uint16_t code) { return code >= 0x1301 && code <= 0x1303; }

// Suites HTTP/2 permits on TLS 1.2: ephemeral key exchange with an AEAD.
bool IsHttp2Suite12(std::uint16_t code) {
  switch (code) {
    case 0xC02B:
    case 0xC02C:
    case 0xC02F:
    case 0xC030:
    case 0xCCA8:
    case 0xCCA9:
      return true;
    default:
      return false;
  }
}

std::string LibraryErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
    code = ERR_get_error();
  }
  return text.empty() ? "unknown TLS library error" : text;
}

// "open PATH: reason" when the file cannot be read at all, else nothing.
std::optional<std::string> UnreadableFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "open " + path + ": " + std::strerror(errno);
  std::fclose(file);
  return std::nullopt;
}

bool Http2PermittedBy(const TlsSettings& settings) {
  if (!settings.http2) return false;
  if (settings.max_version != 0 && settings.max_version < TLS1_2_VERSION) return false;
  if (settings.cipher_suites.empty()) return true;
  bool tls13_allowed = settings.max_version == 0 || settings.max_version >= TLS1_3_VERSION;
  return std::any_of(settings.cipher_suites.begin(), settings.cipher_suites.end(),
                     [&](std::uint16_t code) {
                       return (IsTls13Suite(code) && tls13_allowed) || IsHttp2Suite12(code);
                     });
}

// Whether the connection being negotiated may carry HTTP/2.
bool ConnectionAllowsHttp2(SSL* ssl) {
  if (SSL_version(ssl) < TLS1_2_VERSION) return false;
  if (SSL_version(ssl) >= TLS1_3_VERSION) return true;
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) return true;  // not known yet: the static check stands
  int kx = SSL_CIPHER_get_kx_nid(cipher);
  return (kx == NID_kx_ecdhe || kx == NID_kx_dhe) && SSL_CIPHER_is_aead(cipher);
}

int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* in, unsigned int in_length, void* arg) {
  const auto* context = static_cast<const TlsContext*>(arg);
  auto offered = [&](std::string_view wanted) -> const unsigned char* {
    for (unsigned int i = 0; i < in_length;) {
      unsigned int length = in[i];
      if (i + 1 + length > in_length) return nullptr;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
        return in + i + 1;
      }
      i += 1 + length;
    }
    return nullptr;
  };
  if (context->Http2Offered() && ConnectionAllowsHttp2(ssl)) {
    if (const unsigned char* h2 = offered("h2")) {
      *out = h2;
      *out_length = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  if (const unsigned char* h1 = offered("http/1.1")) {
    *out = h1;
    *out_length = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // the client gets HTTP/1.1 without ALPN
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

std::optional<std::string> CipherSuiteLibraryName(std::uint16_t code) {
  for (const auto& suite : kSuites) {
    if (suite.code == code) return std::string(suite.name);
  }
  return std::nullopt;
}

std::vector<std::string> ParsePemCertificates(const std::string& pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      unsigned long error = ERR_peek_last_error();
      // End of input ends the loop; a damaged block is skipped.
      if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || error == 0) break;
      ERR_clear_error();
      continue;
    }
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    if (length > 0)
      out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

TlsContext::Built TlsContext::Create(const TlsSettings& settings) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return {nullptr, TlsError{TlsError::Kind::kInternal, LibraryErrorText()}};
  SSL_CTX* c = ctx.get();

  // Certificate and key.
  for (const std::string* path : {&settings.certificate_file, &settings.key_file}) {
    if (auto unreadable = UnreadableFile(*path)) {
      return {nullptr, TlsError{TlsError::Kind::kCertificate, *unreadable}};
    }
  }
  if (SSL_CTX_use_certificate_chain_file(c, settings.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return {nullptr, TlsError{TlsError::Kind::kCertificate, LibraryErrorText()}};
  }

  // Versions. An operator who allows TLS 1.0 or 1.1 gets them: those
  // versions only sign with SHA-1, which the default security level refuses.
  if (settings.min_version != 0) {
    if (SSL_CTX_set_min_proto_version(c, settings.min_version) != 1) {
      return {nullptr, TlsError{TlsError::Kind::kVersion, LibraryErrorText()}};
    }
    if (settings.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(c, 0);
  }
  if (settings.max_version != 0 && SSL_CTX_set_max_proto_version(c, settings.max_version) != 1) {
    return {nullptr, TlsError{TlsError::Kind::kVersion, LibraryErrorText()}};
  }

  // Cipher suites: exactly the listed ones, split into the TLS 1.3 list and
  // the list for older versions.
  if (!settings.cipher_suites.empty()) {
    std::string tls13, older;
    for (std::uint16_t code : settings.cipher_suites) {
      auto name = CipherSuiteLibraryName(code);
      if (!name) {
        return {nullptr, TlsError{TlsError::Kind::kCipherSuites,
                                  "unsupported cipher suite " + std::to_string(code)}};
      }
      std::string& list = IsTls13Suite(code) ? tls13 : older;
      if (!list.empty()) list += ":";
      list += *name;
    }
    if (SSL_CTX_set_ciphersuites(c, tls13.c_str()) != 1) {
      return {nullptr, TlsError{TlsError::Kind::kCipherSuites, LibraryErrorText()}};
    }
    if (tls13.empty() && (settings.max_version == 0 || settings.max_version > TLS1_2_VERSION)) {
      // No TLS 1.3 suite listed: negotiating 1.3 would find no suite.
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    }
    if (older.empty()) {
      // Only TLS 1.3 suites listed: nothing older can be offered.
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    } else if (SSL_CTX_set_cipher_list(c, older.c_str()) != 1) {
      return {nullptr, TlsError{TlsError::Kind::kCipherSuites, LibraryErrorText()}};
    }
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }

  // Client certificates: requested, verified when presented.
  if (settings.verify_client_certificates) {
    SSL_CTX_set_default_verify_paths(c);  // the system roots; an empty pool without them
    ERR_clear_error();
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const std::string& der : settings.client_authorities) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      X509_STORE_add_cert(store, cert);
      SSL_CTX_add_client_CA(c, cert);
      X509_free(cert);
    }
    ERR_clear_error();
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }

  // Sessions resume across connections of this listener (also with client
  // verification, which needs a session id context).
  static constexpr unsigned char kSessionContext[] = "kivo-registry";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // One read takes whatever the socket holds (a handshake flight, a
  // request's records) instead of two reads per record. What it reads
  // beyond the record asked for waits in the connection, which the
  // transport's HasPending tells its readers.
  SSL_CTX_set_read_ahead(c, 1);

  std::shared_ptr<TlsContext> context(new TlsContext());
  context->http2_ = Http2PermittedBy(settings);
  context->handshake_timeout_ = settings.handshake_timeout;
  SSL_CTX_set_alpn_select_cb(c, SelectProtocol, context.get());
  context->ctx_ = ctx.release();
  return {std::move(context), std::nullopt};
}

}  // namespace platform::http
