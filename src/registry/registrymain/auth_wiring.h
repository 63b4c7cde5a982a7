// Start-up wiring of the outbound client settings and of authentication:
// the root token, the OpenID Connect method and the authentication
// middleware in front of the public routes. What these functions make lives
// as long as the process.
#pragma once

#include "common/auth/authentication/auth_config.h"
#include "common/middleware/middleware.h"
#include "platform/router/router.h"

namespace registrymain {

// Builds the outbound TLS settings from ca-cert and skip-tls-verification
// and stores them for the client factory (15 s per request). When they
// cannot be built: "Could not build tls configuration:" and the error at
// error severity, exit status 1.
void ConfigureOutboundClients();

// With enable-auth: registers the root-token method first, stores the root
// token (when set) and creates the OpenID Connect method (when
// oidc-provider-url and oidc-client-id are set), entering each in `config`;
// appends the authentication middleware to `chain`. A refused token or a
// provider that cannot be set up prints the error and ends start-up
// (status 255); the token itself is never printed or logged.
void WireAuthentication(authentication::AuthConfig& config, middleware::Chain& chain);

// Puts `chain` in front of every route `router` serves, whenever and by
// whichever module it is registered, except those under "/config". At
// verbosity 1 logs each public route and whether it is behind the chain.
void ProtectPublicRoutes(const middleware::Chain& chain, platform::router::Router& router);

}  // namespace registrymain
