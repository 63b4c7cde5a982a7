/*
 * Generates keys and X.509 certificates in memory for tests and encodes them as PEM or PKCS #12.
 * TestCa makes a self-signed root when constructed, and Issue signs client or server certificates
 * with that root's key; both go through Make. The encoders write into a memory BIO, which BioText
 * turns into a string.
 */
#include "tls_helper/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace tls_helper::testing {
namespace {

// Takes ownership of the BIO. The data pointer refers to the BIO's own memory, so the text is
// copied before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code access to both certificates; "hash", for example, is
  // computed from the subject's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad extension");
  // X509_add_ext stores a copy, appended at the end for -1, so the original is freed here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null `issuer` makes the certificate self-signed. The order matters: subject name and public
// key are set before the steps that read them, and signing comes last because the signature covers
// everything else.
Issued Make(const std::string& common_name, const Issued* issuer, bool server, bool ca) {
  // Shared by all authorities in the process, so serial numbers run 1000, 1001 and so on without
  // repeating.
  static std::atomic<long> serial{1000};
  Issued out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* cert = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now (3600
  // * 24 * 30 = 2,592,000 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  // For a root, `signer` is the certificate itself, so its subject must already be filled in.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, signer, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    if (server) AddExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
  if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) throw std::runtime_error("sign failed");
  return out;
}

}  // namespace

std::string Issued::CertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return BioText(bio);
}

std::string Issued::KeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

std::string Issued::Pkcs12(const std::string& password) const {
  PKCS12* p12 =
      PKCS12_create(password.c_str(), "client", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  if (p12 == nullptr) throw std::runtime_error("PKCS12_create failed");
  BIO* bio = BIO_new(BIO_s_mem());
  i2d_PKCS12_bio(bio, p12);
  PKCS12_free(p12);
  return BioText(bio);
}

TestCa::TestCa(const std::string& common_name) : root_(Make(common_name, nullptr, false, true)) {}

Issued TestCa::Issue(const std::string& common_name, bool server) const {
  return Make(common_name, &root_, server, false);
}

// Truncates, so writing the same path again replaces the old content, as the reload test needs.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tls_helper::testing
