// The authentication middleware of the public routes: every request but
// OPTIONS must be accepted by one of the manager's methods; the principal
// then travels in the request context (auth::UserFromContext). Others get
// 401 {"status":"FAIL","message":"Authentication Required"}; why a request
// was refused is neither logged nor sent.
#pragma once

#include "common/auth/authentication/authenticator/authenticator.h"
#include "platform/http/http.h"

namespace authentication {

// The middleware over `manager`, which must outlive the handlers.
platform::http::Middleware AuthHandlerWith(const authenticator::Manager& manager);
// The middleware over the process-wide manager.
platform::http::Handler AuthHandler(platform::http::Handler next);

}  // namespace authentication
