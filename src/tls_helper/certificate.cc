/*
 * Turns keystore bytes or a pair of PEM files into a leaf certificate, its chain and its private
 * key. Certificate::Reload reads the file, ParseKeystore picks a parser by looking at the content,
 * and the parsers end in Complete, which accepts the result only if certificate and key belong
 * together. Failures come back as an Error value, with OpenSSL's own reason added where it helps.
 * OpenSSL keeps its errors in a per-thread queue, so the code empties that queue after expected
 * failures, lest a later message quote a stale one.
 */
#include "tls_helper/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace tls_helper {
namespace {

// The limit is inclusive: 4,194,304 bytes pass, one more is refused. It also keeps the size of a
// file read here well within the int and long that OpenSSL takes.
constexpr std::size_t kMaxKeystoreBytes = 4 * 1024 * 1024;

// Takes over the caller's reference; the certificate must not be freed elsewhere afterwards.
std::shared_ptr<X509> ShareX509(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Reports the oldest queued error, usually nearest the cause, and drops the rest. With an empty
// queue the text is `what` alone.
std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

std::optional<Error> ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  if (out.size() > kMaxKeystoreBytes) return Error{path + ": file too large"};
  return std::nullopt;
}

// Called by OpenSSL only when the key is encrypted. The length is clamped to the buffer, and no
// terminator is written because the returned length delimits the password.
int PasswordCallback(char* buffer, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  int length = static_cast<int>(std::min<std::size_t>(password->size(), size));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

// The last step of every successful parse. The order of the checks decides the message: a missing
// certificate is named before a missing key, and the match is tested only when both exist.
std::optional<Error> Complete(CertAndKey& out) {
  if (!out.leaf) return Error{"no certificate in keystore"};
  if (!out.key) return Error{"no private key in keystore"};
  if (X509_check_private_key(out.leaf.get(), out.key.get()) != 1) {
    ERR_clear_error();
    return Error{"private key does not match the certificate"};
  }
  return std::nullopt;
}

std::optional<Error> ParsePem(const std::string& bytes, const std::string& password,
                              CertAndKey& out) {
  // The BIO reads straight from `bytes` without copying, so `bytes` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  // Certificates in file order, then the key (which may be encrypted).
  X509* cert = nullptr;
  // The reader skips blocks of other types, so a key between certificates does no harm. The first
  // certificate becomes the leaf, so the file must list it ahead of its issuers.
  while ((cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) != nullptr) {
    if (!out.leaf) {
      out.leaf = ShareX509(cert);
    } else {
      out.chain.push_back(ShareX509(cert));
    }
  }
  // The loop ends by failing to find another certificate, which leaves an error in the queue.
  ERR_clear_error();
  // The first pass consumed the BIO; a new one starts at the beginning, so the key may also stand
  // before the certificates.
  bio.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                          const_cast<std::string*>(&password));
  if (key == nullptr) return Error{OpenSslError("cannot read the private key")};
  out.key = ShareKey(key);
  return Complete(out);
}

std::optional<Error> ParsePkcs12(const std::string& bytes, const std::string& password,
                                 CertAndKey& out) {
  // d2i_PKCS12 advances the pointer it is given, hence a separate variable.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &data, static_cast<long>(bytes.size()));
  if (p12 == nullptr) return Error{OpenSslError("not a PKCS #12 keystore")};
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int parsed = PKCS12_parse(p12, password.c_str(), &key, &cert, &ca);
  PKCS12_free(p12);
  if (parsed != 1) return Error{OpenSslError("cannot open the PKCS #12 keystore")};
  if (key) out.key = ShareKey(key);
  if (cert) out.leaf = ShareX509(cert);
  if (ca) {
    // Each certificate's reference moves into the chain, so only the stack itself is freed below.
    for (int i = 0; i < sk_X509_num(ca); ++i) out.chain.push_back(ShareX509(sk_X509_value(ca, i)));
    sk_X509_free(ca);  // the certificates now belong to `out`
  }
  return Complete(out);
}

}  // namespace

// Clears `out` first so that nothing of an earlier pair is mixed in. After an error `out` may hold
// part of a pair, such as a leaf without a key, and must not be used.
std::optional<Error> ParseKeystore(const std::string& bytes, const std::string& password,
                                   CertAndKey& out) {
  out = CertAndKey{};
  if (bytes.size() >= 4) {
    auto magic = static_cast<unsigned char>(bytes[0]);
    if (magic == 0xCE && bytes.compare(0, 4, "\xCE\xCE\xCE\xCE") == 0)
      return Error{"JCEKS keystores are not supported; convert it to PKCS #12"};
    if (magic == 0xFE && bytes.compare(0, 4, "\xFE\xED\xFE\xED") == 0)
      return Error{"JKS keystores are not supported; convert it to PKCS #12"};
  }
  // Searched for anywhere, since PEM files may carry explanatory text before the first block.
  if (bytes.find("-----BEGIN ") != std::string::npos) return ParsePem(bytes, password, out);
  std::optional<Error> pkcs12 = ParsePkcs12(bytes, password, out);
  if (!pkcs12) return std::nullopt;
  // A DER certificate alone has no key to go with it.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Tried only to give a clearer message: a bare certificate gets "no private key" instead of the
  // PKCS #12 error. If this fails too, that first error is returned.
  if (X509* cert = d2i_X509(nullptr, &data, static_cast<long>(bytes.size()))) {
    X509_free(cert);
    return Error{"no private key in keystore"};
  }
  ERR_clear_error();
  return pkcs12;
}

Certificate::Certificate(std::string keystorePath, std::string keystorePass)
    : keystorePath_(std::move(keystorePath)), keystorePass_(std::move(keystorePass)) {}

// Parses into a fresh pair and publishes it only when complete. Readers that already hold the old
// pair keep it alive through their shared_ptr.
std::optional<Error> Certificate::Reload() {
  std::string bytes;
  if (auto error = ReadFile(keystorePath_, bytes)) return error;
  auto pair = std::make_shared<CertAndKey>();
  if (auto error = ParseKeystore(bytes, keystorePass_, *pair)) return error;
  cached_.store(std::move(pair));
  return std::nullopt;
}

// `out` is assigned only after a successful load, so on failure the caller's pointer is unchanged.
std::optional<Error> BuildCertificate(const std::string& keystorePath,
                                      const std::string& keystorePass,
                                      std::shared_ptr<Certificate>& out) {
  auto certificate = std::make_shared<Certificate>(keystorePath, keystorePass);
  if (auto error = certificate->Reload()) return error;
  out = std::move(certificate);
  return std::nullopt;
}

std::optional<Error> LoadPemPair(const std::string& certPath, const std::string& keyPath,
                                 CertAndKey& out) {
  out = CertAndKey{};
  std::string cert_text;
  std::string key_text;
  if (auto error = ReadFile(certPath, cert_text)) return error;
  if (auto error = ReadFile(keyPath, key_text)) return error;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())), BIO_free);
  // As in ParsePem, the first certificate is the leaf and later ones form the chain.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!out.leaf) {
      out.leaf = ShareX509(cert);
    } else {
      out.chain.push_back(ShareX509(cert));
    }
  }
  ERR_clear_error();
  if (!out.leaf) return Error{"no certificate in " + certPath};
  bio.reset(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Error{OpenSslError("no private key in " + keyPath)};
  out.key = ShareKey(key);
  return Complete(out);
}

}  // namespace tls_helper
