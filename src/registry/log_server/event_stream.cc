/*
 * Frames server-sent events and passes them in pieces to the response writer. Send is Write
 * followed by a flush; a failed write skips the remaining pieces and yields false.
 */
#include "registry/log_server/event_stream.h"

namespace log_server {

bool MessageFlusher::Send(const EventMessage& message) { return Write(message) && Push(); }

bool MessageFlusher::Write(const EventMessage& message) {
  std::string head = ": \n";
  if (message.Id >= 0) head.append("id: ").append(std::to_string(message.Id)).append("\n");
  if (!message.Event.empty()) head.append("event: ").append(message.Event).append("\n");
  bool ok = true;
  if (!message.Data.empty()) {
    head.append("data: ");
    ok = writer_.Write(head);
    std::string_view data = message.Data;
    // For "a\rb" the loop writes "a" and "\ndata: ", and "b" follows after it, so the carriage
    // return itself is never sent.
    for (std::size_t cr; ok && (cr = data.find('\r')) != std::string_view::npos;) {
      ok = writer_.Write(data.substr(0, cr)) && writer_.Write("\ndata: ");
      data.remove_prefix(cr + 1);
    }
    ok = ok && writer_.Write(data) && writer_.Write("\n \n\n");
  } else {
    head.append("\n\n");
    ok = writer_.Write(head);
  }
  return ok;
}

bool MessageFlusher::SendString(std::string_view text) {
  return Send(EventMessage{0, std::string(text), ""});
}

}  // namespace log_server
