/*
 * Turns a StandardResponse into a JSON line and sends it through a ResponseWriter, and answers
 * OPTIONS requests. WriteResponse builds the value with ToJson and renders it completely before it
 * touches the writer. Headers have to be added before the status is written, which is the order
 * HandleOptions follows.
 */
#include "common/api/api.h"

#include <glog/logging.h>

#include "platform/json/json.h"

namespace api {

boost::json::value ToJson(const StandardResponse& response) {
  boost::json::object object{{"status", response.Status}, {"message", response.Message}};
  // Tests for presence, not content: a Body that holds JSON null is still written as "body":null.
  if (response.Body) object.emplace("body", *response.Body);
  return object;
}

void WriteResponse(platform::http::ResponseWriter& w, const StandardResponse& response,
                   int status) {
  std::string text;
  try {
    // Rendering comes before WriteHeader, so a failure here can still choose status 500.
    text = platform::json::WriteLine(ToJson(response));
  } catch (const platform::json::UnsupportedValueError& error) {
    LOG(ERROR) << error.what();
    w.WriteHeader(500);
    return;
  }
  w.WriteHeader(status);
  w.Write(text);
}

void HandleOptions(platform::http::ResponseWriter& w, platform::http::Request&) {
  w.Header().Add("Access-Control-Allow-Methods", "GET, POST, DELETE, PUT");
  w.Header().Add("Access-Control-Allow-Headers",
                 "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  w.Header().Add("Access-Control-Request-Headers", "origin, content-type");
  w.WriteHeader(200);
}

}  // namespace api
