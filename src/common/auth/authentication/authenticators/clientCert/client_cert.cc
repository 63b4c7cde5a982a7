/*
 * Verifies a presented client certificate with OpenSSL and turns its subject into a user. The
 * constructor parses the trusted roots once; each Authenticate call then builds its own store and
 * verification context around them, so concurrent calls share only roots_. The chain that OpenSSL
 * built is copied out as DER before the context is freed, and extractUserFromCert reads the user
 * from its first certificate.
 */
#include "common/auth/authentication/authenticators/clientCert/client_cert.h"

#include <glog/logging.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace clientCert {

namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i_X509 advances the pointer it is given, hence the local copy. Bytes that do not parse give a
// null pointer.
X509Ptr FromDer(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

// With der null, i2d_X509 allocates the buffer itself, so it must be released with OPENSSL_free. A
// failed encoding gives an empty string.
std::string ToDer(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  std::string out;
  if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The values of one attribute of a subject, in order.
std::vector<std::string> SubjectValues(X509_NAME* name, int nid) {
  // The search starts after index -1 and then after each hit, so a repeated attribute yields all
  // its entries in subject order.
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length >= 0)
      out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    // Conversion allocates a new buffer for each entry; after a failure the pointer is still null,
    // which OPENSSL_free accepts.
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

// Defined here to keep OpenSSL types out of the header. The destructor is defaulted below for the
// same reason: unique_ptr needs the complete type to delete it.
struct Authenticator::Roots {
  std::vector<X509Ptr> certificates;
};

Authenticator::Authenticator(std::vector<std::string> trusted_roots)
    : roots_(std::make_unique<Roots>()) {
  for (const std::string& der : trusted_roots) {
    // Entries that do not parse are dropped silently. If none remain, no chain can verify and
    // every presented certificate is refused.
    if (X509Ptr cert = FromDer(der)) roots_->certificates.push_back(std::move(cert));
  }
}

Authenticator::~Authenticator() = default;

// Does no verification itself, so callers must pass a chain that has already been verified.
std::optional<auth::User> extractUserFromCert(const std::vector<std::string>& chain) {
  if (chain.empty()) return std::nullopt;
  X509Ptr leaf = FromDer(chain.front());
  if (!leaf) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  std::vector<std::string> names = SubjectValues(subject, NID_commonName);
  // With several common names the first one counts, and it must not be empty.
  if (names.empty() || names.front().empty()) return std::nullopt;
  auth::User user;
  user.Name = names.front();
  user.Groups = SubjectValues(subject, NID_organizationName);
  return user;
}

authenticator::Outcome Authenticator::Authenticate(const platform::http::Request& request) const {
  if (!request.tls || request.peer_certificates.empty()) {
    VLOG(1) << "no certificate presented in request";
    return authenticator::Outcome::NoCredential();
  }
  X509Ptr leaf = FromDer(request.peer_certificates.front());
  if (!leaf) {
    LOG(ERROR) << "Certificate verify error: the certificate cannot be parsed";
    return authenticator::Outcome::Refused("the certificate cannot be parsed");
  }
  // Trusted: the CA file's certificates only. Intermediates: what the client
  // presented after its own certificate.
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each root, so freeing the store leaves roots_ intact.
  for (const auto& root : roots_->certificates) X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // The stack holds bare pointers; this vector owns the certificates and must outlive the
  // verification.
  std::vector<X509Ptr> held;
  // Index 0 is the client's own certificate, so intermediates start at 1. One that does not parse
  // is left out, and verification fails only if the chain needed it.
  for (std::size_t i = 1; i < request.peer_certificates.size(); ++i) {
    if (X509Ptr cert = FromDer(request.peer_certificates[i])) {
      sk_X509_push(intermediates, cert.get());
      held.push_back(std::move(cert));
    }
  }
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.get(), intermediates);
  // The client-authentication usage is required; the time is now.
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_CLIENT);
  int verified = X509_verify_cert(context);
  std::string failure;
  std::vector<std::string> chain;
  if (verified == 1) {
    // The chain is borrowed from the context, so it is encoded before the context is freed; the
    // error code below is read early for the same reason.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context);
    for (int i = 0; i < sk_X509_num(built); ++i) chain.push_back(ToDer(sk_X509_value(built, i)));
  } else {
    failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
  }
  // The context refers to the store and the stack, so it goes first. sk_X509_free releases only
  // the stack, not the certificates that held owns.
  X509_STORE_CTX_free(context);
  sk_X509_free(intermediates);
  X509_STORE_free(store);
  // Leftover entries in this thread's OpenSSL error queue could be mistaken for failures of a
  // later TLS call.
  ERR_clear_error();
  if (verified != 1) {
    LOG(ERROR) << "Certificate verify error: " << failure;
    return authenticator::Outcome::Refused(failure);
  }
  if (auto user = extractUserFromCert(chain)) return authenticator::Outcome::Accepted(*user);
  // A verified certificate without a usable name is a refusal, not a missing credential, because
  // one was presented.
  return authenticator::Outcome::Refused("");
}

}  // namespace clientCert
