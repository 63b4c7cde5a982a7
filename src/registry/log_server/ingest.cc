// POST /log and POST /log/event.
#include <glog/logging.h>

#include <iostream>

#include "common/centralLogging/message.h"
#include "platform/logging/log_escape.h"
#include "registry/http_common/http_common.h"
#include "registry/log_server/body.h"
#include "registry/log_server/log_server.h"

namespace log_server {
namespace {

// The status follows from the error's kind through StatusFor, so a malformed body gives 400, an
// oversized one 413 and a stopping service 503. The error's text becomes the reply's message.
void Fail(platform::http::ResponseWriter& w, const Error& error) {
  http_common::WriteResponse(w, {"FAIL", nullptr, error.text}, StatusFor(error.kind));
}

}  // namespace

void LogServer::Queue(platform::http::ResponseWriter& w,
                      std::unique_ptr<centralLogging::Formatable> item, std::size_t bytes) {
  // The item is moved away here, so callers work out `bytes` beforehand. OK tells the client that
  // the item was accepted, not that its line is in the file yet.
  if (!server_->IncomingMessage(std::move(item), bytes)) {
    Fail(w, Error{ErrorKind::kStopping, "log service is stopping"});
    return;
  }
  http_common::WriteResponse(w, {"OK", nullptr, ""}, 200);
}

void LogServer::HandleIncomingMessage(platform::http::ResponseWriter& w,
                                      platform::http::Request& r) {
  auto [value, error] = ReadJsonBody(r);
  auto message = std::make_unique<centralLogging::Message>();
  if (!error) {
    if (auto decode = centralLogging::MessageFromJson(value, *message)) {
      error = Error{ErrorKind::kMalformed, decode->Text()};
    }
  }
  // Checked only after a successful decode, because otherwise Service was never properly filled
  // and the parse error is the one to report.
  if (!error && !centralLogging::IsValidServiceName(message->Service)) {
    error = Error{ErrorKind::kInvalidService,
                  "invalid service name: it must be one path element, not empty, \".\" or "
                  "\"..\", without \"/\" or NUL"};
  }
  if (error) {
    LOG(ERROR) << error->text;
    Fail(w, *error);
    return;
  }
  // The poster's real address, whatever the body claims.
  message->Host = r.remote_addr;
  // Summed after Host is replaced, so the real address is counted, and before the move, which
  // leaves `message` null.
  std::size_t bytes = message->Content.size() + message->MachineName.size() + message->Host.size();
  Queue(w, std::move(message), bytes);
}

void LogServer::handleEvent(platform::http::ResponseWriter& w, platform::http::Request& r) {
  LOG(INFO) << "Log event";
  auto [value, error] = ReadJsonBody(r);
  auto event = std::make_unique<centralLogging::Event>();
  if (!error) {
    if (auto decode = centralLogging::EventFromJson(value, *event)) {
      error = Error{ErrorKind::kMalformed, decode->Text()};
    }
  }
  if (error) {
    LOG(ERROR) << error->text;
    Fail(w, *error);
    return;
  }
  // Formatted once while the event is still owned here; the same text is echoed to stdout and
  // gives the size passed to Queue.
  std::string line = event->Format();
  std::cout << "Log event: " + platform::logging::Escaped(line) + "\n" << std::flush;
  Queue(w, std::move(event), line.size());
}

}  // namespace log_server
