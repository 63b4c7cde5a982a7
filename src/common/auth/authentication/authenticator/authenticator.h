// Authentication methods and the manager that tries them in order.
//
// A method (`Authenticator`) looks at one request and either accepts it as a
// principal, finds no credential of its kind, or refuses a credential that
// is present. The process-wide `Manager` holds the methods in registration
// order (SuperUser, OpenID, ClientCert); new methods plug in by deriving from
// `Authenticator` and registering, nothing here changes.
//
// Registration happens during start-up only; afterwards the list is read by
// any number of request threads without locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/user.h"
#include "platform/http/http.h"

namespace authenticator {

// The error kinds of authentication.
enum class ErrorKind {
  kRefused,        // a credential of the method's kind is malformed or refused
  kConfiguration,  // no method configured
  kMulti,          // no method accepted: the collected texts, each + "\n"
};

struct Error {
  ErrorKind kind = ErrorKind::kRefused;
  std::string message;
  // The refused credential had expired (the manager's error carries it when
  // any method's did).
  bool expired = false;
};

// What a method (or the manager) makes of a request. Three outcomes:
// accepted (user set, ok true), no credential (ok false, no error), refused
// (ok false, error set).
struct Outcome {
  std::optional<auth::User> user;
  bool ok = false;
  std::optional<Error> error;

  static Outcome Accepted(auth::User user) { return Outcome{std::move(user), true, std::nullopt}; }
  static Outcome NoCredential() { return Outcome{}; }
  static Outcome Refused(std::string message) {
    return Outcome{std::nullopt, false, Error{ErrorKind::kRefused, std::move(message)}};
  }
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Must be safe to call from many threads at once.
  virtual Outcome Authenticate(const platform::http::Request& request) const = 0;
  // "SuperUser", "OpenID", "ClientCert".
  virtual std::string GetName() const = 0;
};

class Manager {
 public:
  // Appends `method` (no duplicate check). Start-up only.
  void Register(std::shared_ptr<const Authenticator> method);
  // Tries the methods in registration order, skipping those named in
  // `skip` (exact names). The first acceptance wins; errors of methods that
  // refused are collected into a kMulti error when none accepts (present
  // even when nothing was collected). No methods: kConfiguration error
  // "No authentication methods configured".
  Outcome Authenticate(const platform::http::Request& request,
                       const std::vector<std::string>& skip = {}) const;
  const std::vector<std::shared_ptr<const Authenticator>>& Authenticators() const {
    return authenticators_;
  }

 private:
  std::vector<std::shared_ptr<const Authenticator>> authenticators_;
};

// The process-wide manager, made empty on first use (thread-safe).
Manager& GetInstance();

// Credential helpers shared by the methods.
// The first "Authorization" value without leading and trailing white space.
std::string AuthorizationHeader(const platform::http::Request& request);
// The value of the cookie `name` (surrounding double quotes removed), or
// nothing when the request has no such cookie.
std::optional<std::string> CookieValue(const platform::http::Request& request,
                                       std::string_view name);

}  // namespace authenticator
