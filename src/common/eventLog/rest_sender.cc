/*
 * A message is rebuilt with the sender's own names, encoded as JSON and posted through the poster,
 * and the reply body decides the outcome. Transport errors and refusals become different error
 * kinds, and both are logged before they are returned.
 */
#include "common/eventLog/rest_sender.h"

#include <glog/logging.h>
#include <limits.h>
#include <unistd.h>

#include "platform/json/json.h"

namespace eventLog {

StandardResponse ParseStandardResponse(const std::string& body) {
  StandardResponse response;
  boost::system::error_code error;
  // The error_code overload reports malformed JSON without throwing, so bad input ends in an empty
  // response.
  boost::json::value value = boost::json::parse(body, error);
  if (error || !value.is_object()) return response;
  const auto& object = value.get_object();
  // A missing key and a non-string value both give an empty string, so {"status":1} reads as no
  // status.
  auto text = [&](const char* key) -> std::string {
    auto it = object.find(key);
    if (it == object.end() || !it->value().is_string()) return "";
    return std::string(it->value().get_string());
  };
  response.Status = text("status");
  response.Message = text("message");
  return response;
}

std::string EncodeMessage(const centralLogging::Message& message) {
  return platform::json::WriteLine(centralLogging::ToJson(message));
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer's last byte is kept out of the call, so the name stays terminated even if it
  // is cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

RestSender::RestSender(RestSenderSettings settings, std::shared_ptr<Poster> poster)
    : serverUrl_(std::move(settings.serverUrl)),
      machineName_(settings.machineName ? std::move(*settings.machineName) : HostName()),
      serviceName_(std::move(settings.serviceName)),
      httpClient_(std::move(poster)) {}

centralLogging::MaybeError RestSender::Send(const centralLogging::Message& message) {
  // Only the content is taken from the caller's message.
  centralLogging::Message outgoing(machineName_, serviceName_, "", message.Content);
  PostResult reply = httpClient_->PostJson(serverUrl_, EncodeMessage(outgoing));
  if (reply.error) {
    LOG(ERROR) << *reply.error;
    return centralLogging::Error{centralLogging::ErrorKind::kIo, *reply.error};
  }
  StandardResponse response = ParseStandardResponse(reply.body);
  // The comparison is exact: "ok" or an unreadable body counts as a refusal, the latter with empty
  // error text.
  if (response.Status == "OK") return std::nullopt;
  LOG(ERROR) << response.Message;
  return centralLogging::NewLogServerError(response.Message);
}

std::unique_ptr<RestSender> NewRestSender(const std::string& serverUrl,
                                          const std::string& serviceName) {
  // The absent machine name makes the constructor look up the host name.
  return std::make_unique<RestSender>(RestSenderSettings{serverUrl, serviceName, std::nullopt},
                                      NewLogAgentPoster());
}

}  // namespace eventLog
