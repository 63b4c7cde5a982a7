// The server-independent view of one HTTP exchange. Handlers see only these
// types, so HTTP/1.1, TLS and HTTP/2 connections feed the same handlers and
// handler modules never include Beast or Asio.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::http {

// Header fields with case-insensitive names; the order of fields is kept.
// Set and Add replace CR, LF and NUL in names and values with a blank, so a
// field built from request input always stays one header line.
class Headers {
 public:
  // First value of the field, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value after the existing ones.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Incremental reader of a request body (Content-Length or chunked). The body
// is never buffered whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes into `buffer`. Returns the number read; 0 with
  // no error means the body has ended. On failure (connection cut, malformed
  // chunking, time-out) `error` is set and the body cannot be read further.
  virtual std::size_t Read(char* buffer, std::size_t size, std::error_code& error) = 0;
};

// Query parsing shared by the server and its tests: first value per key,
// "+" is a blank, pieces that cannot be percent-decoded are ignored.
std::map<std::string, std::string> ParseQuery(std::string_view raw_query);
// Percent-decodes `text`; returns nothing for an invalid escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// The parts of a request target. Absolute targets ("http://host/p?q") are
// reduced to their path and query; "*" stays "*".
struct RequestTarget {
  std::string raw_path;   // as received
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", not decoded
};
// Nothing when the target is not a usable origin, absolute or "*" form, or
// its path holds an invalid escape (the server answers 400).
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

struct Request {
  std::string method;                        // "GET", "POST", ...
  std::string target;                        // request target as received: path and raw query
  std::string path;                          // the decoded path of the target
  std::string raw_path;                      // the path of the target as received (not decoded)
  std::string raw_query;                     // the text after "?", not decoded; empty when none
  std::map<std::string, std::string> query;  // ParseQuery(raw_query)
  Headers headers;
  std::string remote_addr;                     // "ip:port", or "[v6]:port"
  std::string protocol;                        // "HTTP/1.1", "HTTP/2.0"
  std::optional<std::int64_t> content_length;  // declared length, when given
  bool tls = false;
  // DER-encoded certificates the TLS peer presented, leaf first (TLS only).
  std::vector<std::string> peer_certificates;
  // Per-request attachments (for example the authenticated user).
  std::map<std::string, std::any> context;
  // Set by the router when the route is a path prefix: the route's template.
  std::string route_template;

  BodyReader* body = nullptr;  // never null for requests handed to handlers
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response header fields; changes after the header went out are ignored.
  virtual Headers& Header() = 0;
  // Sends the status line and header fields (once; later calls are ignored).
  // Without a Content-Length field the body is sent chunked (HTTP/1.1).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the header first (status 200 unless set).
  // Returns false once the client has gone away or the write failed.
  virtual bool Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client.
  virtual bool Flush() = 0;
  // True once the connection is known to be closed by the client. Polling it
  // is cheap; live streams call it between events.
  virtual bool ClientGone() = 0;
  // Sends `length` bytes of the open file `fd` from `offset` as body bytes,
  // zero-copy (sendfile) where the connection allows, else by reading.
  virtual bool SendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;
  // Ends the reply as failed: the connection closes without the normal end
  // of the body (no closing chunk), so the client sees a broken transfer
  // rather than a complete one. For a reply that fails after part of its
  // body went out. False when this writer cannot abort (the default).
  virtual bool Abort() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Status texts ("Not Found", ...) for status lines and plain errors.
std::string_view StatusText(int status);

// Writes `text` as a plain-text error reply, like a server's default error:
// Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// the status, then `text` and a line feed.
void PlainError(ResponseWriter& writer, std::string_view text, int status);

}  // namespace platform::http
