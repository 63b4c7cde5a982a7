// Sends one log line per HTTP request to a log service's POST /log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/centralLogging/message.h"
#include "common/eventLog/poster.h"

namespace eventLog {

// The log service's reply as this sender reads it; other keys are ignored.
struct StandardResponse {
  std::string Status;   // "status"
  std::string Message;  // "message"
};

// A reply body read as StandardResponse; a body that is not a JSON object
// (or whose members are not strings) leaves the fields empty.
StandardResponse ParseStandardResponse(const std::string& body);

struct RestSenderSettings {
  std::string serverUrl;    // the full address posted to: base address + "/log"
  std::string serviceName;  // every line is filed under this service
  // This machine's name; nothing reads the host name when the sender is made
  // (empty when it cannot be read).
  std::optional<std::string> machineName;
};

class RestSender : public centralLogging::MessageSender {
 public:
  // `poster` carries the requests; it must live as long as the sender.
  RestSender(RestSenderSettings settings, std::shared_ptr<Poster> poster);

  // Posts `message` with the sender's machine and service names (whatever it
  // held) and an empty host. Success only when the reply's status is "OK";
  // a failed exchange is a kIo error with the client's text, a refusal a
  // kLogServer error with the reply's message. Each failure is logged at
  // error level. The HTTP status code is not looked at.
  centralLogging::MaybeError Send(const centralLogging::Message& message) override;

  const std::string& serverUrl() const { return serverUrl_; }
  const std::string& machineName() const { return machineName_; }
  const std::string& serviceName() const { return serviceName_; }

 private:
  std::string serverUrl_;
  std::string machineName_;
  std::string serviceName_;
  std::shared_ptr<Poster> httpClient_;
};

// The body of one post: the message as a compact JSON object with the keys
// machine_name, service, host, content (in that order) and a line end.
std::string EncodeMessage(const centralLogging::Message& message);

// This machine's host name as the operating system reports it, or empty.
std::string HostName();

// A sender to `serverUrl` for `serviceName` over the log agent's outbound
// client (NewLogAgentPoster).
std::unique_ptr<RestSender> NewRestSender(const std::string& serverUrl,
                                          const std::string& serviceName);

}  // namespace eventLog
