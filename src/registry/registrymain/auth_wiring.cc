/*
 * Connects the command-line options to outbound TLS and to authentication of the public routes.
 * WireAuthentication sets up the login methods and appends the handler to the chain, and
 * ProtectPublicRoutes then installs that chain on the router. The chain has to be filled before
 * that, since the route log reads its handlers. A set-up that fails ends the process instead of
 * starting without protection.
 */
#include "registry/registrymain/auth_wiring.h"

#include <glog/logging.h>

#include <cstdlib>
#include <iostream>

#include "common/auth/authentication/auth_handler.h"
#include "common/auth/authentication/authenticator/authenticator.h"
#include "common/auth/authentication/authenticators/openIdConnect/open_id_connect.h"
#include "common/auth/authentication/authenticators/superUser/super_user.h"
#include "common/cent_common/tls_certs.h"
#include "common/http_clients/http_clients.h"
#include "registry/registrymain/registrymain.h"

namespace registrymain {
namespace {

constexpr char kUnprotectedPrefix[] = "/config";

// The text goes to standard output as well as the log, so callers must never pass one that
// contains the root token.
[[noreturn]] void FailStartup(const std::string& text) {
  std::cout << text << std::endl;
  LOG(FATAL) << text;
  std::abort();  // not reached
}

}  // namespace

void ConfigureOutboundClients() {
  cent_common::TLSCerts clientTLSCerts;
  clientTLSCerts.CACert = caFile.Get();
  clientTLSCerts.SkipTLSVerification = skip_tls_verification.Get();
  auto tls = http_clients::TLSClientConfiguration(clientTLSCerts);
  if (!tls.ok()) {
    LOG(ERROR) << "Could not build tls configuration:";
    LOG(ERROR) << tls.error->message;
    std::exit(1);
  }
  LOG(INFO) << "Configuring TLS Client options";
  http_clients::KivoHTTPClientConfig conf;
  conf.TLSClientConfig = std::move(tls.value);
  http_clients::SetClientConfiguration(conf);
}

void WireAuthentication(authentication::AuthConfig& config, middleware::Chain& chain) {
  authenticator::Manager& manager = authenticator::GetInstance();
  // The root-token method always comes first.
  superUser::Register(manager);
  const std::string token = rootToken.Get();
  if (!token.empty()) {
    if (auto error = superUser::SetToken(token)) FailStartup(*error);
    config.Register("superuser", boost::json::object{{"enabled", true}});
  }
  // Needs both the provider URL and the client id; with only one of them set, the method is not
  // registered.
  if (!oidcProviderUrl.Get().empty() && !oidcClientId.Get().empty()) {
    openIdConnect::OpenIDConnectConfig oidc{oidcProviderUrl.Get(), oidcClientId.Get(),
                                            oidcUserNameClaim.Get(), oidcGroupsClaim.Get(), ""};
    auto method = openIdConnect::NewAuthenticator(oidc);
    if (!method.ok()) FailStartup(*method.error);
    manager.Register(method.value);
    config.Register("oidc", openIdConnect::ToJson(oidc));
  }
  // Appended whether or not a method was configured above.
  chain.Append(authentication::AuthHandler);
}

void ProtectPublicRoutes(const middleware::Chain& chain, platform::router::Router& router) {
  chain.InstallOnRouter(router, {kUnprotectedPrefix});
  // The chain is already installed here; the rest only logs the route table.
  if (!VLOG_IS_ON(1)) return;
  const bool chained = !chain.GetHandlers().empty();
  router.Walk([chained](platform::router::Route& route) {
    if (!route.GetHandler()) return;  // holds a sub-router only
    std::string methods;
    for (const auto& method : route.GetMethods()) methods += (methods.empty() ? "" : ",") + method;
    // Repeats the rule given to InstallOnRouter instead of asking the chain, so the two must
    // change together. With an empty chain every route is logged as open.
    const bool open = !chained || route.GetPathTemplate().starts_with(kUnprotectedPrefix);
    // auth_startup_test.cc parses this line with a regular expression, so a change of wording has
    // to be made there too.
    VLOG(1) << "public route " << (methods.empty() ? "ANY" : methods) << " "
            << route.GetPathTemplate() << (route.IsPathPrefix() ? "*" : "")
            << (open ? " open" : " behind the middleware chain");
  });
}

}  // namespace registrymain
