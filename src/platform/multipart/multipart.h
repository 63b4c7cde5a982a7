// Streaming multipart/form-data reader (RFC 7578 over RFC 2046).
//
// The reader pulls a request body through a fixed-size buffer: part headers
// are parsed as they arrive and each part's body is handed out piece by
// piece, so a part of any size passes through in O(buffer) memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/http/http.h"

namespace platform::multipart {

enum class Errc {
  kNotMultipart = 1,     // Content-Type is not multipart/form-data
  kBadBoundary,          // boundary parameter missing or outside RFC 2046 limits
  kBoundaryNotFound,     // the body never shows the first boundary
  kTruncated,            // the body ended before the closing boundary
  kMalformedPartHeader,  // a part header line or its Content-Disposition is unparsable
  kPartHeaderTooLarge,   // a part's header block exceeds its bound
  kMessageTooLarge,      // a whole-form limit was exceeded
};

const std::error_category& ErrorCategory();
std::error_code make_error_code(Errc errc);

}  // namespace platform::multipart

template <>
struct std::is_error_code_enum<platform::multipart::Errc> : std::true_type {};

namespace platform::multipart {

// The boundary of a "multipart/form-data; boundary=..." media type (the
// parameter quoted or not). Fails with kNotMultipart for another media type
// and kBadBoundary when the boundary is missing, empty, longer than 70
// characters or uses characters RFC 2046 does not allow.
std::string BoundaryFromContentType(std::string_view content_type, std::error_code& error);

// One part's header data.
struct Part {
  http::Headers headers;    // the part's own header fields, as received
  std::string disposition;  // disposition type, lower case ("form-data"); empty when absent
  // The name parameter when the disposition is form-data, else empty.
  std::string form_name;
  // filename* (RFC 2231/5987, decoded to UTF-8) when usable, else filename;
  // empty when absent. Returned as sent: callers that use it as a path
  // element must check it.
  std::string filename;
  bool has_filename = false;  // a filename or filename* parameter was present
  std::string content_type;   // the part's Content-Type, empty when absent
};

struct ReaderOptions {
  std::size_t buffer_bytes = 64 * 1024;      // internal buffer, fixed for the reader's life
  std::size_t max_header_bytes = 16 * 1024;  // one part's header block
};

class Reader {
 public:
  // `body` must outlive the reader. `boundary` as BoundaryFromContentType
  // returns it.
  Reader(http::BodyReader& body, std::string_view boundary, ReaderOptions options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Moves to the next part, passing over the unread rest of the current one.
  // Returns true with `part` filled; false with no error after the closing
  // boundary; false with `error` set on failure. Errors are sticky: every
  // later call reports the same error.
  bool NextPart(Part& part, std::error_code& error);

  // Reads up to `size` bytes of the current part's body. Returns 0 with no
  // error at the end of the part (and before the first part or after the
  // last); 0 with `error` set on failure.
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error);

  // The current part's body as a stream (reads through Read above).
  http::BodyReader& PartBody() { return part_body_; }

 private:
  enum class State { kPreamble, kBody, kDone, kFailed };

  class PartBodyReader : public http::BodyReader {
   public:
    explicit PartBodyReader(Reader& reader) : reader_(reader) {}
    std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
      return reader_.Read(buffer, size, error);
    }

   private:
    Reader& reader_;
  };

  // Finds how far the buffered bytes are certainly content (before any
  // delimiter or partial delimiter) and whether a delimiter starts there.
  void Scan();
  // Moves unread bytes to the front and reads more; false at the end of the
  // body or on failure (then `error_` is set).
  bool Refill();
  // Passes over content up to the next delimiter. False on failure.
  bool SkipToDelimiter();
  enum class BoundaryLine { kBoundary, kClosing, kNotBoundary };
  // Consumes a delimiter and the rest of its line and tells what it was.
  bool ConsumeBoundaryLine(BoundaryLine& kind);
  bool ReadHeaders(Part& part);
  // Reads one line (without its line end) counting it against the header
  // bound; `crlf` tells whether it ended with CR LF.
  bool ReadHeaderLine(std::string& line, std::size_t& header_bytes, bool* crlf);
  bool Fail(std::error_code error);

  http::BodyReader& body_;
  ReaderOptions options_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // the line end + dash_boundary_ that ends content
  std::vector<char> buffer_;
  std::size_t begin_ = 0;        // first unread byte
  std::size_t end_ = 0;          // end of buffered bytes
  std::size_t content_end_ = 0;  // [begin_, content_end_) is certainly content
  bool at_delimiter_ = false;    // a delimiter starts at content_end_
  bool eof_ = false;
  State state_ = State::kPreamble;
  std::error_code error_;
  PartBodyReader part_body_{*this};
};

}  // namespace platform::multipart
