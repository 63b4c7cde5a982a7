// In-memory ResponseWriter and request builder for handler unit tests.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/http/http.h"

namespace platform::http::testing {

class StringBodyReader : public BodyReader {
 public:
  // Takes the whole body up front. An empty string makes a reader whose first Read already returns
  // 0.
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  // Hands out the data in pieces no larger than the caller's buffer and returns 0 once all is
  // consumed. Five bytes read with a size of 4 come back as 4, then 1, then 0. The error code is
  // left untouched.
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    std::size_t n = std::min(size, data_.size() - position_);
    data_.copy(buffer, n, position_);
    position_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins: a later call changes neither the status nor the header snapshot.
    if (written_) return;
    written_ = true;
    status_ = status;
    // A copy, so fields a handler sets through Header() after this point do not show up in
    // SentHeader().
    sent_header_ = header_;
  }
  bool Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    // The data is kept even when gone is set; only the return value reports the lost client.
    body += data;
    return !gone;
  }
  bool Flush() override {
    if (!written_) WriteHeader(200);
    ++flushes;
    return !gone;
  }
  bool ClientGone() override { return gone; }
  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    if (!written_) WriteHeader(200);
    std::string chunk(64 * 1024, '\0');
    while (length > 0) {
      // pread takes its own offset, so the descriptor's file position stays where it was. With
      // full reads, a length of 150000 is copied as 65536, 65536 and 18928 bytes.
      ssize_t n = ::pread(fd, chunk.data(), std::min<std::int64_t>(length, chunk.size()), offset);
      // End of file before length bytes were read fails just like a read error. What was copied so
      // far stays in body.
      if (n <= 0) return false;
      body.append(chunk.data(), n);
      offset += n;
      length -= n;
    }
    return !gone;
  }
  bool HeaderWritten() const override { return written_; }
  int Status() const override { return written_ ? status_ : 200; }

  // The header fields as they were when the header went out.
  const Headers& SentHeader() const { return written_ ? sent_header_ : header_; }

  std::string body;
  int flushes = 0;
  // Set by a test to play a client that went away.
  bool gone = false;

 private:
  Headers header_;
  Headers sent_header_;
  bool written_ = false;
  int status_ = 200;
};

// A request as a server would hand it to a handler.
struct TestRequest {
  // Splits the target at the first '?': "/a%20b?x=1" gives raw_path "/a%20b", path "/a b" and
  // raw_query "x=1". Without a '?', the whole target is the path.
  explicit TestRequest(std::string method, std::string target, std::string body_data = {})
      : body_reader(std::move(body_data)) {
    request.method = std::move(method);
    request.target = target;
    std::size_t q = target.find('?');
    request.raw_path = target.substr(0, q);
    // A path that cannot be decoded is kept in its raw form instead of failing the build.
    request.path = PercentDecode(request.raw_path, false).value_or(request.raw_path);
    if (q != std::string::npos) request.raw_query = target.substr(q + 1);
    request.query = ParseQuery(request.raw_query);
    request.remote_addr = "127.0.0.1:12345";
    request.protocol = "HTTP/1.1";
    request.body = &body_reader;
  }
  StringBodyReader body_reader;
  Request request;
};

}  // namespace platform::http::testing
