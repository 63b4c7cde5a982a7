// Server-sent events on a streamed reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace log_server {

struct EventMessage {
  std::int64_t Id = -1;  // negative: no id
  std::string Data;      // empty: no data line
  std::string Event;     // empty: no event name
};

// Writes events to `writer` and pushes each to the client at once.
class MessageFlusher {
 public:
  explicit MessageFlusher(platform::http::ResponseWriter& writer) : writer_(writer) {}

  // ": \n", "id: N\n", "event: E\n", "data: D\n ", "\n\n". A carriage return
  // inside the data would end the data line for the client and let the rest
  // pass as fields of its own; it continues the data on a new "data: " line
  // instead. False once the client is gone.
  bool Send(const EventMessage& message);
  // Writes the event without pushing it yet (for events that go out
  // together with the next Push).
  bool Write(const EventMessage& message);
  bool Push() { return writer_.Flush(); }
  bool SendString(std::string_view text);

 private:
  platform::http::ResponseWriter& writer_;
};

}  // namespace log_server
