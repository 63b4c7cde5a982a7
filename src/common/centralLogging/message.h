// The records that travel to the central log: a service's log line
// (`Message`) and a structured event (`Event`), the interface both share
// (`Formatable`), and the interfaces of the parts that take them.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "common/centralLogging/errors.h"

namespace centralLogging {

// Anything that can be written as one log line.
class Formatable {
 public:
  virtual ~Formatable() = default;
  // The text of the line, without a line end.
  virtual std::string Format() const = 0;
  // The service whose files receive the line.
  virtual std::string Name() const = 0;
};

// Takes log lines; the log service's is the LogWriter.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual MaybeError Write(const Formatable& message) = 0;
};

// One log line of a service. On the wire: {"machine_name","service","host",
// "content"}, all strings.
struct Message : Formatable {
  std::string MachineName;
  std::string Service;
  std::string Host;
  std::string Content;

  Message() = default;
  Message(std::string machine_name, std::string service, std::string host, std::string content)
      : MachineName(std::move(machine_name)),
        Service(std::move(service)),
        Host(std::move(host)),
        Content(std::move(content)) {}

  // "<host> (<machine name>) <content> ": note the trailing blank. Line
  // breaks in the fields are escaped (see line_escape.h): always one line.
  std::string Format() const override;
  std::string Name() const override { return Service; }
};

// Sends messages to a log service.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual MaybeError Send(const Message& message) = 0;
};

// The wire form of a message: the four keys in their order.
boost::json::object ToJson(const Message& message);
// Reads a message from a decoded JSON value: an object whose four keys, when
// present, are strings (missing keys are empty, other keys ignored). Any
// other value is a kDecode error.
MaybeError MessageFromJson(const boost::json::value& value, Message& out);

// A structured event: any JSON object. All events go to the service
// "event".
class Event : public Formatable {
 public:
  Event() = default;
  explicit Event(boost::json::object data) : data_(std::move(data)), null_(false) {}

  const boost::json::object& Data() const { return data_; }
  // Compact JSON of the members, sorted by key at every depth, numbers as
  // double-precision values; "null" for an event read from null; empty when
  // the members cannot be written as JSON.
  std::string Format() const override;
  std::string FormatBytes() const { return Format(); }
  std::string Name() const override { return "event"; }

 private:
  friend MaybeError EventFromJson(const boost::json::value& value, Event& out);
  boost::json::object data_;
  bool null_ = true;
};

// An object becomes the event's members; null gives an event without
// members; anything else is a kDecode error.
MaybeError EventFromJson(const boost::json::value& value, Event& out);

}  // namespace centralLogging
