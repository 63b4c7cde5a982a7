/*
 * Turns the bytes of one connection into successive requests. Poll gathers input until a header is
 * whole, Describe copies it into a Request, and ReadBody then streams the body through the same
 * parser and buffer. EndRequest drops only the parser, so bytes already received for a following
 * request stay buffered. Functions that dereference the parser need one in place: call them after
 * ParseBuffered or Poll has returned kServe and before EndRequest. Http1Body adds the 100-continue
 * answer and a remembered error on top.
 */
#include "platform/http/http1_request.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// Space offered to the transport for each read while a body is streamed.
constexpr std::size_t kReadChunk = 64 * 1024;

// Maps a parse failure to the refusal status; only the cases answered with 400 are logged.
int HeaderErrorStatus(const boost::system::error_code& ec, const std::string& peer) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version) return 505;
  VLOG(2) << "malformed request from " << peer << ": " << ec.message();
  return 400;
}

}  // namespace

// Held by pointer so that the Beast types stay out of the header. The parser is optional because
// each request needs a fresh one, while the input buffer lives as long as the reader.
struct Http1RequestReader::State {
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  boost::beast::flat_buffer input;
  std::optional<Parser> parser;
};

Http1RequestReader::Http1RequestReader(Http1Io& io, const ServerOptions& options,
                                       const std::string& peer)
    : io_(io), options_(options), peer_(peer), state_(std::make_unique<State>()) {}

// Defined here because the unique_ptr can destroy State only where the type is complete.
Http1RequestReader::~Http1RequestReader() = default;

void Http1RequestReader::StartRequest() {
  auto& parser = state_->parser.emplace();
  // Beast takes a 32-bit limit, so a larger configured size is clamped instead of wrapping to a
  // small one.
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_size, UINT32_MAX)));
  // Lifts Beast's default cap on request bodies; bodies are streamed, so their length does not
  // decide memory use.
  parser.body_limit(boost::none);
  body_received_ = 0;
}

// Creates the parser on demand, which is how a new request begins after EndRequest. Bytes the
// parser did not use remain in the input and are offered again together with the next ones.
Next Http1RequestReader::ParseBuffered() {
  if (!state_->parser) StartRequest();
  auto& parser = *state_->parser;
  auto& input = state_->input;
  while (input.size() > 0) {
    boost::system::error_code ec;
    std::size_t used = parser.put(input.data(), ec);
    input.consume(used);
    // The parser is not eager yet, so it stops at the end of the header and leaves body bytes in
    // the input.
    if (!ec && parser.is_header_done()) return Next::kServe;
    if (ec == bhttp::error::need_more) return Next::kWait;
    if (ec) {
      error_status_ = HeaderErrorStatus(ec, peer_);
      return Next::kServe;  // a worker writes the refusal
    }
    // No error and no progress: another round with the same bytes would spin.
    if (used == 0) break;
  }
  return Next::kWait;
}

Next Http1RequestReader::Poll() {
  for (;;) {
    Next next = ParseBuffered();
    if (next != Next::kWait) return next;
    char scratch[16 * 1024];
    std::error_code error;
    // A deadline of now makes this a read that does not wait; timed_out then only means that
    // nothing has arrived.
    std::size_t got = io_.ReadSome(scratch, sizeof scratch, Clock::now(), error);
    if (error == std::errc::timed_out) return Next::kWait;  // nothing more for now
    // Zero bytes without an error is the peer's orderly close.
    if (error || got == 0) return Next::kClose;
    // Only what arrived is kept, so a connection trickling its header
    // holds no more memory than the bytes it sent.
    auto space = state_->input.prepare(got);
    std::memcpy(space.data(), scratch, got);
    state_->input.commit(got);
    // A short read took all there was: parse it, and leave the next read
    // to the next readiness instead of a read that finds nothing.
    if (got < sizeof scratch) return ParseBuffered();
  }
}

// Returns 0 on success, otherwise the status to refuse with, in which case the request may be left
// unfilled.
int Http1RequestReader::Describe(Request& request) {
  auto& parser = *state_->parser;
  // From here on put may carry on past one element, so a single call in ReadBody can take chunk
  // framing and body data together.
  parser.eager(true);
  auto& message = parser.get();
  // Beast encodes the version as major * 10 + minor: 11 / 10 is 1 and passes, 20 / 10 is 2 and
  // does not.
  if (message.version() / 10 != 1) return 505;
  auto target = ParseRequestTarget(message.target());
  if (!target) return 400;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.raw_path = std::move(target->raw_path);
  request.path = std::move(target->path);
  request.raw_query = std::move(target->raw_query);
  request.query = ParseQuery(request.raw_query);
  // Add rather than Set, so repeated fields all survive in the order received.
  for (const auto& field : message) request.headers.Add(field.name_string(), field.value());
  request.protocol = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  // Left unset for chunked bodies and when no length was declared, so handlers can tell "unknown"
  // from zero.
  if (!parser.chunked() && parser.content_length()) {
    request.content_length = static_cast<std::int64_t>(*parser.content_length());
  }
  return 0;
}

bool Http1RequestReader::KeepAlive() const { return state_->parser->keep_alive(); }

bool Http1RequestReader::BodyExpected() const {
  auto& parser = *state_->parser;
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

bool Http1RequestReader::Http11() const { return state_->parser->get().version() == 11; }

bool Http1RequestReader::BodyDone() const { return state_->parser->is_done(); }

// Buffered input is parsed before the transport is read, since body bytes often arrive along with
// the header. Each round ends with body bytes, the end of the body, an error, or more input to
// parse.
std::size_t Http1RequestReader::ReadBody(char* buffer, std::size_t size, std::error_code& error) {
  auto& parser = *state_->parser;
  auto& input = state_->input;
  auto& body = parser.get().body();
  for (;;) {
    if (input.size() > 0) {
      body.data = buffer;
      body.size = size;
      boost::system::error_code ec;
      std::size_t used = parser.put(input.data(), ec);
      input.consume(used);
      // The parser lowers body.size to the space still free: with 4096 offered and 1096 left, 3000
      // bytes were delivered.
      std::size_t got = size - body.size;
      // The caller's buffer is only lent for this call, so the parser must not keep pointing at
      // it.
      body.data = nullptr;
      body.size = 0;
      body_received_ += got;
      // A full buffer is a normal stop; the rest waits in the input for the next call.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        error = std::make_error_code(std::errc::protocol_error);
        return 0;
      }
      if (got > 0 || parser.is_done()) return got;
      // Only framing such as a chunk header was consumed; try the remaining input before waiting
      // on the peer.
      if (!ec && used > 0) continue;
    }
    auto space = input.prepare(kReadChunk);
    // The deadline is renewed for each read, so it bounds a silence of the peer and not the time
    // for the whole body.
    std::size_t got = io_.ReadSome(static_cast<char*>(space.data()), space.size(),
                                   Clock::now() + options_.stall_timeout, error);
    input.commit(got);
    if (error) return 0;
    if (got == 0) {
      error = std::make_error_code(std::errc::connection_aborted);  // cut mid-body
      return 0;
    }
  }
}

void Http1RequestReader::EndRequest() { state_->parser.reset(); }

bool Http1RequestReader::Buffered() const { return state_->input.size() > 0; }

// Unparsed bytes are kept; only spare capacity is given back.
void Http1RequestReader::ReleaseBuffer() { state_->input.shrink_to_fit(); }

// The first failure is remembered and reported again by later calls, so a broken body never looks
// like one that ended.
std::size_t Http1Body::Read(char* buffer, std::size_t size, std::error_code& error) {
  if (error_) {
    error = error_;
    return 0;
  }
  // A zero-size read returns before the invitation below and does not use it up.
  if (reader_.BodyDone() || size == 0) return 0;
  if (continue_pending_) {
    // Cleared before writing, so the invitation is attempted at most once.
    continue_pending_ = false;
    // Only before the final header: afterwards the client has its answer.
    if (!reply_.HeaderSent()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // iovec has only a non-const pointer, even for data that is merely sent.
      iovec piece{const_cast<char*>(kContinue.data()), kContinue.size()};
      if (!io_.WriteAll(&piece, 1, false)) {
        error_ = std::make_error_code(std::errc::connection_reset);
        error = error_;
        return 0;
      }
    }
  }
  std::size_t got = reader_.ReadBody(buffer, size, error);
  if (error) error_ = error;
  return got;
}

// Calls the reader directly instead of Read, so a client still waiting for 100 Continue is not
// invited to send a body nobody wants.
bool Http1Body::Drain(std::size_t limit) {
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (!Done()) {
    // The limit is tested between reads: with a limit of 0 one read of up to 16 KiB still happens,
    // and the next round gives up if the body has not ended.
    if (Failed() || drained > limit) return false;
    std::error_code error;
    std::size_t got = reader_.ReadBody(scratch.data(), scratch.size(), error);
    if (error) return false;
    drained += got;
  }
  return true;
}

}  // namespace platform::http::internal
