// The reply envelope of the authentication middleware, the configuration API
// and the admin API, and their shared answer to OPTIONS requests.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "platform/http/http.h"

namespace api {

struct StandardResponse {
  std::string Status;                      // "OK" or "FAIL"
  std::string Message;                     // always written, even when empty
  std::optional<boost::json::value> Body;  // left out when absent

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
};

// {"status":…,"message":…[,"body":…]}.
boost::json::value ToJson(const StandardResponse& response);

// Writes the envelope as one JSON line with `status`; adds no header. A body
// that cannot be written as JSON is answered with 500 and an empty body.
void WriteResponse(platform::http::ResponseWriter& w, const StandardResponse& response, int status);

// Pre-flight answer: the CORS allow headers (added to earlier values) and
// status 200 with an empty body.
void HandleOptions(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace api
