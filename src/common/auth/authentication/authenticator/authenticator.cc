/*
 * Asks the registered methods in turn about one request and merges their answers into a single
 * outcome. The first acceptance ends the search; until then, refusal texts and the expiry flag are
 * gathered for the final error. The two helpers below pull credentials out of request headers and
 * keep no state.
 */
#include "common/auth/authentication/authenticator/authenticator.h"

#include <algorithm>

#include "common/cent_common/configuration_error.h"
#include "common/utils/multi_error.h"

namespace authenticator {

// The method must not be null, because Authenticate calls it without a check.
void Manager::Register(std::shared_ptr<const Authenticator> method) {
  authenticators_.push_back(std::move(method));
}

Outcome Manager::Authenticate(const platform::http::Request& request,
                              const std::vector<std::string>& skip) const {
  if (authenticators_.empty()) {
    cent_common::ConfigurationError error{"No authentication methods configured"};
    return Outcome{std::nullopt, false, Error{ErrorKind::kConfiguration, error.Message}};
  }
  std::vector<std::string> collected;
  bool expired = false;
  for (const auto& method : authenticators_) {
    if (std::find(skip.begin(), skip.end(), method->GetName()) != skip.end()) continue;
    Outcome outcome = method->Authenticate(request);
    // Refusals gathered so far are dropped: a bad credential of one kind does not spoil a good one
    // of another.
    if (outcome.ok && outcome.user) return Outcome::Accepted(std::move(*outcome.user));
    // A method that found no credential sets no error and leaves no trace here.
    if (outcome.error) {
      collected.push_back(outcome.error->message);
      expired = expired || outcome.error->expired;
    }
  }
  return Outcome{std::nullopt, false,
                 Error{ErrorKind::kMulti, utils::NewMultiError(collected).message, expired}};
}

std::string AuthorizationHeader(const platform::http::Request& request) {
  std::string value = request.headers.Get("Authorization");
  const char* blanks = " \t\r\n\v\f";
  std::size_t first = value.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // For " \tBasic abc \r\n" first is 2 and the last kept index is 10, giving 9 characters: "Basic
  // abc".
  return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

// The first match wins, and only the first '=' separates name from value: "a=1; basic=x=y" yields
// "x=y" for basic.
std::optional<std::string> CookieValue(const platform::http::Request& request,
                                       std::string_view name) {
  for (const auto& header : request.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      // Advances before the name test, so the continue below cannot loop on the same pair.
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      // The size test keeps a lone quote from being taken for both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Manager& GetInstance() {
  static Manager instance;  // initialised once, thread-safe
  return instance;
}

}  // namespace authenticator
