/*
 * Runs ServeFile behind a real test server and checks status, headers and body as an HTTP client
 * sees them. The fixture writes a patterned temporary file, and the server's handler answers each
 * request from that one descriptor. Tests send through Get and compare the replies with the same
 * bytes held in memory. The modification time is a fixed constant, so dates can be written out
 * literally.
 */
#include "platform/http/serve_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"

namespace platform::http {
namespace {

using testing::ClientRequest;
using ::testing::HasSubstr;
using testing::HttpTestClient;
using testing::TestServer;

// This is 2023-11-14 22:13:20 UTC, the instant the literal dates below are built around.
const FileTime kModified = std::chrono::system_clock::from_time_t(1700000000);

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkstemp fills in the X characters in place.
    char path[] = "/tmp/kivo_serve_file_XXXXXX";
    // The name is unlinked straight after opening, so nothing stays behind if a test dies; the
    // data lives on until the descriptor is closed.
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
    // Over 2 MiB, so a full transfer passes the 128 KiB read-ahead threshold, and the extra 11
    // bytes keep the size off any block boundary.
    data_.resize(2 * 1024 * 1024 + 11);
    // The pattern repeats every 251 bytes, a prime, so data shifted by a power-of-two block would
    // not match by accident.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 13 % 251);
    ASSERT_EQ(::write(fd_, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
    // The handler uses the fixture's descriptor and data on each request, so both have to be ready
    // before the server starts.
    server_ = std::make_unique<TestServer>([this](ResponseWriter& writer, Request& request) {
      ServeFile(writer, request, fd_, static_cast<std::int64_t>(data_.size()), kModified,
                "application/octet-stream");
    });
  }
  void TearDown() override {
    // The server goes first: its handler still reads from the descriptor that is closed next.
    server_.reset();
    ::close(fd_);
  }

  // The handler does not look at the path, so the headers and the method are what distinguish one
  // request from another.
  testing::ClientResponse Get(std::vector<std::pair<std::string, std::string>> headers,
                              std::string method = "GET") {
    return client_.Send(
        ClientRequest{.method = method, .url = server_->Url("/f"), .headers = std::move(headers)});
  }

  int fd_ = -1;
  std::string data_;
  std::unique_ptr<TestServer> server_;
  HttpTestClient client_;
};

TEST_F(ServeFileTest, WholeFile) {
  auto response = Get({});
  ASSERT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.body, data_);
  EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(data_.size()));
  EXPECT_EQ(response.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(response.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(response.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(ServeFileTest, HeadHasTheLengthButNoBody) {
  auto response = Get({}, "HEAD");
  ASSERT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.body, "");
  // The length is that of the body a GET would carry, although none is sent.
  EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(data_.size()));
  // The connection is still in step: a GET on it gets the whole file.
  EXPECT_EQ(Get({}).body.size(), data_.size());
}

TEST_F(ServeFileTest, SingleRange) {
  // Both ends are inclusive, hence 1999999 - 1000 + 1 = 1999000 bytes in the body check.
  auto response = Get({{"Range", "bytes=1000-1999999"}});
  ASSERT_EQ(response.status, 206) << response.error;
  EXPECT_EQ(response.headers.Get("Content-Range"),
            "bytes 1000-1999999/" + std::to_string(data_.size()));
  EXPECT_EQ(response.body, data_.substr(1000, 1999000));
  auto tail = Get({{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.body, data_.substr(data_.size() - 10));
}

TEST_F(ServeFileTest, SeveralRangesAsMultipart) {
  // Covers a range from the start, one from the middle and a suffix, in that order; the parts must
  // come back the same way.
  auto response = Get({{"Range", "bytes=0-4,100-109,-3"}});
  ASSERT_EQ(response.status, 206) << response.error;
  std::string type = response.headers.Get("Content-Type");
  ASSERT_THAT(type, ::testing::StartsWith("multipart/byteranges; boundary="));
  // The boundary is random for each reply, so the expected body is built from the one announced in
  // the header.
  std::string boundary = type.substr(type.find('=') + 1);
  std::string size = std::to_string(data_.size());
  // Spelled out byte for byte, since a misplaced line break would shift the data or falsify the
  // length. Each part repeats the file's own type, while the reply's header carries the multipart
  // one.
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-4/" + size +
                         "\r\nContent-Type: application/octet-stream\r\n\r\n" + data_.substr(0, 5) +
                         "\r\n--" + boundary + "\r\nContent-Range: bytes 100-109/" + size +
                         "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                         data_.substr(100, 10) + "\r\n--" + boundary + "\r\nContent-Range: bytes " +
                         std::to_string(data_.size() - 3) + "-" + std::to_string(data_.size() - 1) +
                         "/" + size + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                         data_.substr(data_.size() - 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(response.body, expected);
  // The announced length counts delimiters and part headers, not just the 18 bytes of file data.
  EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(expected.size()));
}

TEST_F(ServeFileTest, UnsatisfiableRange) {
  // The file size is the first offset past the end; one less would still select the last byte.
  auto response = Get({{"Range", "bytes=" + std::to_string(data_.size()) + "-"}});
  EXPECT_EQ(response.status, 416);
  EXPECT_EQ(response.headers.Get("Content-Range"), "bytes */" + std::to_string(data_.size()));
  // The connection stays usable after the error reply.
  EXPECT_EQ(Get({{"Range", "bytes=0-0"}}).status, 206);
}

TEST_F(ServeFileTest, ConditionalRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The three dates lie one second apart around the file's time, which pins down which comparisons
  // include equality.
  const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  // Equal times give 304 for If-Modified-Since and keep the Range for If-Range; one second earlier
  // turns both into a 200. An If-Range that fails is not an error: the client gets the whole file
  // in place of the part.
  const Case cases[] = {
      {"not modified since", {{"If-Modified-Since", same}}, 304},
      {"modified since", {{"If-Modified-Since", earlier}}, 200},
      {"unparsable date is ignored", {{"If-Modified-Since", "soon"}}, 200},
      {"unmodified since", {{"If-Unmodified-Since", later}}, 200},
      {"modified after the limit", {{"If-Unmodified-Since", earlier}}, 412},
      {"if-range date matches", {{"Range", "bytes=0-1"}, {"If-Range", same}}, 206},
      {"if-range date differs", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200},
      {"if-range entity tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Get(c.headers);
    EXPECT_EQ(response.status, c.status) << response.error;
    if (c.status == 304) {
      EXPECT_EQ(response.body, "");
      EXPECT_FALSE(response.headers.Has("Content-Type"));
    }
    // The size tells a full reply from a partial one, which matters for the rows where the Range
    // must be dropped.
    if (c.status == 200) EXPECT_EQ(response.body.size(), data_.size());
  }
}

}  // namespace
}  // namespace platform::http
