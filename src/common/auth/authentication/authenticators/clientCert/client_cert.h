// The client-certificate authentication method ("ClientCert"): a request
// whose TLS connection presented a certificate that chains to the trusted
// roots (the CA file only) with the client-authentication usage is the
// principal named by the certificate's subject: name from the common name,
// groups from the organization values in order. Never a super user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/authentication/authenticator/authenticator.h"
#include "common/auth/user.h"

namespace clientCert {

class Authenticator : public authenticator::Authenticator {
 public:
  // `trusted_roots`: DER certificates; chains must end at one of them.
  explicit Authenticator(std::vector<std::string> trusted_roots);
  ~Authenticator() override;

  authenticator::Outcome Authenticate(const platform::http::Request& request) const override;
  std::string GetName() const override { return "ClientCert"; }

 private:
  struct Roots;
  std::unique_ptr<Roots> roots_;
};

// The principal of a verified chain (DER, the client's own certificate
// first), or nothing when its subject has no common name.
std::optional<auth::User> extractUserFromCert(const std::vector<std::string>& chain);

}  // namespace clientCert
