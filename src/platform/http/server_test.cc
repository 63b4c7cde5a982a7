/*
 * Drives the server end to end over loopback sockets and checks what a client sees: parsed
 * requests, reply framing, reuse or closing of the connection, time limits and the sharing of
 * threads between requests. A test typically starts a server with its own handler and talks to it
 * through a curl-based client, or through a raw connection where exact bytes, pipelining or broken
 * input matter. Handlers run on the server's threads, so what they record comes back through the
 * reply, a promise or data under a mutex. What a handler captures by reference is declared before
 * the server, so that it outlives the handler's last use.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"

namespace platform::http {
namespace {

using testing::ClientRequest;
using ::testing::HasSubstr;
using testing::HttpTestClient;
using testing::RawConnection;
using testing::RawExchange;
using ::testing::StartsWith;
using testing::TestServer;

using namespace std::chrono_literals;

// Reads the whole body; returns its size and a simple checksum.
std::pair<std::int64_t, std::uint64_t> Consume(BodyReader& body, std::error_code& error) {
  std::int64_t total = 0;
  std::uint64_t sum = 0;
  char buffer[7919];  // odd size: reads never line up with chunks
  for (;;) {
    std::size_t n = body.Read(buffer, sizeof buffer, error);
    // 0 means the end of the body or a failure, so callers look at error to know which; the size
    // and sum then cover the bytes that came before it.
    if (n == 0) break;
    // The sum wraps modulo 2^64, which is well defined for unsigned numbers. The cast keeps bytes
    // from 0x80 up from turning negative, so the result agrees with Checksum.
    for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buffer[i]);
    total += static_cast<std::int64_t>(n);
  }
  return {total, sum};
}

// Must keep the same formula as Consume, since tests compare the two. It depends on order as well
// as content: "ab" gives 97 * 31 + 98 = 3105, "ba" gives 98 * 31 + 97 = 3135, so swapped pieces of
// a body show up.
std::uint64_t Checksum(const std::string& data) {
  std::uint64_t sum = 0;
  for (unsigned char c : data) sum = sum * 31 + c;
  return sum;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // 7 and 26 share no factor, so the text runs through all 26 letters (a, h, o, v, c, ...) before
  // it repeats. A piece that is lost or shifted by anything but a multiple of 26 bytes then
  // changes the content.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  return data;
}

TEST(Server, FillsRequestAndReusesKeptAliveConnection) {
  std::mutex mutex;
  std::vector<Request> seen;
  TestServer server([&](ResponseWriter& writer, Request& request) {
    {
      // The handler runs on a server thread while the test's own thread reads the vector later, so
      // both sides take the lock.
      std::lock_guard lock(mutex);
      seen.push_back(request);
    }
    writer.Write("hello");
  });
  ASSERT_TRUE(server.ok());
  HttpTestClient client;
  auto first = client.Send(
      {.url = server.Url("/a%20b/c?id=x+y&id=z&t=%41"), .headers = {{"X-Test", "one"}}});
  auto second = client.Get(server.Url("/second"));
  ASSERT_EQ(first.status, 200) << first.error;
  ASSERT_EQ(second.status, 200) << second.error;
  EXPECT_EQ(first.body, "hello");
  EXPECT_EQ(first.headers.Get("Content-Length"), "5");
  EXPECT_FALSE(first.headers.Has("Transfer-Encoding"));
  EXPECT_FALSE(first.headers.Get("Date").empty());
  // The client's port identifies its TCP connection: the same port in both responses means the
  // second request went over the first one's connection.
  EXPECT_EQ(first.local_port, second.local_port) << "connection not reused";

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  const Request& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  // The target, raw_path and raw_query keep the bytes as sent; only path and query are decoded,
  // where %20 becomes a space, %41 becomes A and a plus in the query becomes a space.
  EXPECT_EQ(r.target, "/a%20b/c?id=x+y&id=z&t=%41");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "id=x+y&id=z&t=%41");
  // The id field was sent twice, as x+y and as z; the lookup gives the first.
  EXPECT_EQ(r.query.at("id"), "x y");
  EXPECT_EQ(r.query.at("t"), "A");
  EXPECT_EQ(r.headers.Get("x-test"), "one");
  EXPECT_EQ(r.protocol, "HTTP/1.1");
  EXPECT_EQ(r.remote_addr, "127.0.0.1:" + std::to_string(first.local_port));
  EXPECT_FALSE(r.content_length.has_value());
}

TEST(Server, ReplyFraming) {
  // Small complete replies get a length; large, flushed or file replies are
  // chunked unless the handler set a length.
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> handler;
    std::string expected_body;
    bool chunked;
  };
  // Too much to be held back until the handler returns, so the header has to go out before the
  // total is known, and the reply is chunked.
  const std::string big = Pattern(100 * 1024);
  const Case cases[] = {
      {"empty", [](ResponseWriter&) {}, "", false},
      {"status only", [](ResponseWriter& w) { w.WriteHeader(202); }, "", false},
      {"small",
       [](ResponseWriter& w) {
         w.Write("abc");
         w.Write("def");
       },
       "abcdef", false},
      {"large", [&](ResponseWriter& w) { w.Write(big); }, big, true},
      {"many small writes",
       [&](ResponseWriter& w) {
         // 102,400 bytes in steps of 1000 make 103 writes; the last substr is cut to the remaining
         // 400. No single write is large, so it is their sum that forces chunking.
         for (std::size_t i = 0; i < big.size(); i += 1000) w.Write(big.substr(i, 1000));
       },
       big, true},
      {"flushed",
       [](ResponseWriter& w) {
         w.Write("abc");
         // Sends the header while only 3 bytes are known, so no length can be given any more,
         // although the whole body is just 6 bytes.
         w.Flush();
         w.Write("def");
       },
       "abcdef", true},
      {"declared length",
       [&](ResponseWriter& w) {
         // With the length set before the first byte goes out, neither the flush nor the size of
         // the body leads to chunking.
         w.Header().Set("Content-Length", std::to_string(big.size()));
         w.Write(big.substr(0, 10));
         w.Flush();
         w.Write(big.substr(10));
       },
       big, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](ResponseWriter& w, Request&) { c.handler(w); });
    HttpTestClient client;
    // Twice on one connection: the first reply's framing must leave the
    // connection usable.
    for (int round = 0; round < 2; ++round) {
      auto response = client.Get(server.Url("/"));
      ASSERT_EQ(response.status, c.name == "status only" ? 202 : 200) << response.error;
      EXPECT_EQ(response.body, c.expected_body);
      // A reply is framed in one of two ways: chunked, or with the exact length checked below. The
      // empty replies count as the second kind, with a length of 0.
      EXPECT_EQ(response.headers.Get("Transfer-Encoding") == "chunked", c.chunked);
      if (!c.chunked) {
        EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(c.expected_body.size()));
      }
    }
  }
}

TEST(Server, HeaderFieldsFromRequestInputCannotSplitTheReply) {
  // The handler echoes decoded query input into a field value and a name.
  TestServer server([](ResponseWriter& writer, Request& request) {
    writer.Header().Set("X-Echo", request.query["v"]);
    writer.Header().Add(request.query["n"], "1");
    writer.Write("body");
  });
  RawConnection raw(server.port());
  raw.Send(
      "GET /?v=a%0d%0aInjected:%20yes%0d%0a%0d%0afake%00x&n=X-N%0d%0aAlso:%20no HTTP/1.1\r\n"
      "Host: x\r\n\r\n");
  std::string reply = raw.ReadReply();
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK"));
  std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  // Each CR, LF and NUL becomes one space: "a", CR LF as two spaces, "Injected: yes", two CR LF
  // pairs as four spaces, "fake", the NUL as one space, "x". The text stays, but all of it within
  // one line.
  EXPECT_THAT(head, HasSubstr("\r\nX-Echo: a  Injected: yes    fake x\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-N  Also: no: 1\r\n"));
  EXPECT_EQ(head.find("\r\nInjected"), std::string::npos);
  EXPECT_EQ(head.find("\r\nAlso"), std::string::npos);
  EXPECT_EQ(head.find('\0'), std::string::npos);
  // Looks behind the first blank line of the reply. Had the blank line in the echoed value
  // survived, the body would seem to start at "fake".
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "body");
}

TEST(Server, StreamsRequestBodies) {
  TestServer server([](ResponseWriter& writer, Request& request) {
    std::error_code error;
    auto [size, sum] = Consume(*request.body, error);
    writer.Write(std::to_string(size) + " " + std::to_string(sum) + " " +
                 (error ? error.message() : "ok") + " " +
                 std::to_string(request.content_length.value_or(-1)));
  });
  // 3,145,745 bytes, so the body needs many reads, and as the size is no multiple of the read
  // buffer the last one is partly filled.
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  const std::string expected_tail =
      std::to_string(body.size()) + " " + std::to_string(Checksum(body)) + " ok ";
  HttpTestClient client;

  auto sized = client.Send({.method = "PUT", .url = server.Url("/"), .body = body});
  EXPECT_EQ(sized.body, expected_tail + std::to_string(body.size()));

  std::size_t position = 0;
  auto chunked = client.Send({.method = "POST",
                              .url = server.Url("/"),
                              .body_source =
                                  [&](char* buffer, std::size_t room) {
                                    // Hands out what fits and moves on; once position reaches the
                                    // end, n is 0, which tells the client that the body is
                                    // complete.
                                    std::size_t n = std::min(room, body.size() - position);
                                    body.copy(buffer, n, position);
                                    position += n;
                                    return n;
                                  },
                              .chunked = true});
  // A chunked request declares no length, so content_length is empty and the handler prints -1 in
  // its place.
  EXPECT_EQ(chunked.body, expected_tail + "-1");
  // The same port shows that the first upload was read to its exact end; the connection could not
  // have carried the second request otherwise.
  EXPECT_EQ(chunked.local_port, sized.local_port);
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server([](ResponseWriter& writer, Request& request) {
    std::error_code error;
    // It is this read that makes the server send 100 Continue; a handler that leaves the body
    // alone causes no interim reply.
    writer.Write(std::to_string(Consume(*request.body, error).first));
  });
  HttpTestClient client;
  // curl waits 30 s for the interim reply; the transfer time limit is 10 s.
  auto response = client.Send({.method = "POST",
                               .url = server.Url("/"),
                               .headers = {{"Expect", "100-continue"}},
                               .body = std::string(200000, 'x'),
                               .timeout = 10s});
  ASSERT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.body, "200000");
  EXPECT_THAT(response.interim_statuses, ::testing::ElementsAre(100));

  RawConnection raw(server.port());
  raw.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The three body bytes are held back until the interim reply is here, and the exact comparison
  // shows that nothing else was sent before them.
  EXPECT_EQ(raw.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send("abc");
  EXPECT_THAT(raw.ReadReply(), StartsWith("HTTP/1.1 200 OK"));
}

TEST(Server, UnreadBodyNeverLeaksIntoTheNextRequest) {
  TestServer server([](ResponseWriter& writer, Request& request) {
    if (request.path == "/read-some") {
      // At most 4 bytes are taken, while the first chunk holds 5, so the server has to pick up the
      // rest from the middle of a chunk.
      char buffer[4];
      std::error_code error;
      request.body->Read(buffer, sizeof buffer, error);
    }
    writer.Write("path=" + request.path);
  });

  // Small unread bodies (sized and chunked) are read away; the pipelined
  // next request is answered on the same connection.
  for (std::string first :
       {"POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET /evil H",
        "POST /read-some HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nGET /\r\n6\r\nevil H\r\n0\r\n\r\n"}) {
    // Both bodies carry the 11 bytes "GET /evil H", in one piece or as chunks of 5 and 6. Any that
    // were left in the stream would join the request behind them and be parsed as a request line
    // for another path.
    RawConnection raw(server.port());
    raw.Send(first + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.ReadReply(), HasSubstr("path=/"));
    std::string second = raw.ReadReply();
    EXPECT_THAT(second, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(second, HasSubstr("path=/next"));
  }

  // A body beyond the drain limit: the reply says close, and the connection
  // closes instead of parsing body bytes as a request.
  RawConnection big(server.port());
  big.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  std::string filler(1024 * 1024, 'G');
  // Sends up to 4 MiB, which is past the 256 KiB drain limit but far from the declared length. It
  // needs its own thread because a send can block once the server stops reading.
  std::thread sender([&] {
    for (int i = 0; i < 4 && big.Send(filler); ++i) {
    }
  });
  std::string reply = big.ReadUntil("path=/ignore");
  EXPECT_THAT(reply, HasSubstr("Connection: close"));
  EXPECT_TRUE(big.ClosedByPeer());
  sender.join();

  // Expect: 100-continue never invited: no 100, the answer, then close.
  RawConnection withheld(server.port());
  // The client has not sent its 5 bytes and may never do so. If the connection stayed open, the
  // server could not tell whether the next bytes are that body or a new request.
  withheld.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string answer = withheld.ReadToClose();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
}

TEST(Server, MalformedInputIsRefusedAndClosed) {
  ServerOptions options;
  // Puts the 8000-byte field of the last case over the limit; the default of 1 MiB would let it
  // through.
  options.max_header_size = 4096;
  TestServer server([](ResponseWriter& writer, Request&) { writer.Write("ok"); }, options);
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RawExchange reads until the server closes: a hang fails on the limit.
    std::string reply = RawExchange(server.port(), c.bytes);
    EXPECT_THAT(reply, StartsWith(c.status_line + "\r\n"));
    EXPECT_THAT(reply, HasSubstr("Connection: close"));
  }
}

TEST(Server, BrokenChunkedBodyReachesTheHandlerAsAnError) {
  std::promise<std::string> outcome;
  TestServer server([&](ResponseWriter& writer, Request& request) {
    std::error_code error;
    Consume(*request.body, error);
    // A promise can be set only once, which fits here because the connection carries a single
    // request.
    outcome.set_value(error ? "error" : "clean");
    writer.WriteHeader(400);
  });
  // The chunk size 5 covers "abc" and the CR LF after it. The chunk's own CR LF is due next, but
  // "zz" stands there, so the framing breaks only after the first chunk's data.
  std::string reply = RawExchange(
      server.port(),
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc\r\nzz\r\n\r\n");
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "error");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 400"));
}

TEST(Server, HeadRepliesCarryHeadersOnly) {
  TestServer server([](ResponseWriter& writer, Request&) { writer.Write("hello"); });
  RawConnection raw(server.port());
  // Both requests go out together, so the replies follow each other directly and a stray HEAD body
  // would show up at the start of the second one.
  raw.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = raw.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Content-Length: 5\r\n"));
  // The next bytes must be the GET's reply, not a body of the HEAD.
  std::string get = raw.ReadReply();
  EXPECT_THAT(get, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(get.ends_with("\r\n\r\nhello"));
}

TEST(Server, NoticesClientGone) {
  std::promise<bool> noticed;
  TestServer server([&](ResponseWriter& writer, Request&) {
    // Bounds the loop, so a server that never notices still ends the handler with false and the
    // test does not hang.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (writer.ClientGone()) {
        noticed.set_value(true);
        return;
      }
      writer.Write("data: tick\n\n");
      // Without the flush these small writes could be held back, and the client would get nothing
      // it could break off from.
      writer.Flush();
      std::this_thread::sleep_for(10ms);
    }
    noticed.set_value(false);
  });
  HttpTestClient client;
  auto response = client.Send(
      {.url = server.Url("/stream"), .on_body = [](std::string_view) { return false; }});
  EXPECT_EQ(response.status, 200);
  auto future = noticed.get_future();
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(Server, SendFileFramesChunkedWithoutLength) {
  char path[] = "/tmp/kivo_http_sendfile_XXXXXX";
  // mkstemp fills in the XXXXXX in place, so the path must be a writable array. The name is
  // removed right after; the open descriptor keeps the content until it is closed.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string data = Pattern(1024 * 1024 + 3);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  TestServer server([&](ResponseWriter& writer, Request&) {
    writer.Write("<");
    // Sends all but the first byte, 1,048,578 bytes from offset 1. The write above left the file
    // position at the end, so the reply is right only if the given offset is used.
    writer.SendFile(fd, 1, static_cast<std::int64_t>(data.size()) - 1);
    writer.Write(">");
  });
  HttpTestClient client;
  auto response = client.Get(server.Url("/"));
  EXPECT_EQ(response.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(response.body, "<" + data.substr(1) + ">");
  ::close(fd);
}

// Small file pieces are copied behind the header and held-back bytes, so
// the reply can leave in one send with its length; a piece the file no
// longer holds breaks the reply rather than padding it.
TEST(Server, SmallFilePiecesTravelWithTheHeader) {
  char path[] = "/tmp/kivo_http_small_XXXXXX";
  // Closed after the server is gone (declared before it).
  struct File {
    int fd;
    ~File() { ::close(fd); }
  } file{::mkstemp(path)};
  int fd = file.fd;
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string data = Pattern(300);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  TestServer server([&](ResponseWriter& writer, Request& request) {
    if (request.path == "/pieces") {
      writer.Write("<");
      writer.SendFile(fd, 0, 100);
      writer.SendFile(fd, 200, 100);
      writer.Write(">");
    } else if (request.path == "/past-the-end") {
      writer.Header().Set("Content-Length", "20");
      // The file has 300 bytes, so only 10 of the 20 asked for exist from offset 290 on. The
      // header promises 20, and the reply must not be filled up to look complete.
      writer.SendFile(fd, 290, 20);
    } else {
      writer.Write("alive");
    }
  });
  HttpTestClient client;
  auto pieces = client.Get(server.Url("/pieces"));
  EXPECT_EQ(pieces.status, 200);
  // 1 + 100 + 100 + 1 = 202: both pieces were gathered with the text around them before the header
  // went out, so the length was known.
  EXPECT_EQ(pieces.headers.Get("Content-Length"), "202");
  EXPECT_EQ(pieces.body, "<" + data.substr(0, 100) + data.substr(200, 100) + ">");
  auto cut = client.Get(server.Url("/past-the-end"));
  // The client may fail before it sees a status or after part of the body; either is right as long
  // as it never gets 20 bytes.
  EXPECT_TRUE(cut.status == 0 || cut.body.size() < 20) << cut.status << " " << cut.body.size();
  EXPECT_EQ(client.Get(server.Url("/")).body, "alive");
}

TEST(Server, ClientLeavingMidDownloadLeavesTheServerRunning) {
  char path[] = "/tmp/kivo_http_abort_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::int64_t size = 64 * 1024 * 1024;
  // Sets the size without writing data; the file reads as zeros. 64 MiB is meant to be more than
  // the sockets buffer, so most of it is still unsent when the client leaves.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ServerOptions options;
  options.stats = std::make_shared<ConnectionStats>();
  // The handler returns at once; the file goes out after it.
  TestServer server(
      [&](ResponseWriter& writer, Request& request) {
        // The comma with void() drops the result of Write, so that this return has the same type
        // as the end of the lambda, which returns nothing.
        if (request.path != "/file") return writer.Write("alive"), void();
        writer.Header().Set("Content-Length", std::to_string(size));
        writer.SendFile(fd, 0, size);
      },
      options);
  std::size_t received = 0;
  HttpTestClient().Send({.url = server.Url("/file"), .on_body = [&](std::string_view piece) {
                           received += piece.size();
                           // Goes on until 1 MiB has arrived, so the client leaves in the middle
                           // of the file and not before its first byte.
                           return received < 1024 * 1024;
                         }});
  EXPECT_EQ(HttpTestClient().Get(server.Url("/")).body, "alive");
  // The broken download ends its connection.
  for (int i = 0; i < 200 && options.stats->open_http1.load() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(options.stats->open_http1.load(), 0);
  ::close(fd);
}

TEST(Server, ShortReplyAgainstDeclaredLengthClosesTheConnection) {
  TestServer server([](ResponseWriter& writer, Request&) {
    writer.Header().Set("Content-Length", "10");
    // 16 bytes against a declared 10, which Write reports by returning false. The 5 bytes that
    // follow do fit but leave the body short, so closing is the only way to tell the client that
    // no more will come.
    EXPECT_FALSE(writer.Write("too long for ten"));
    writer.Write("short");
  });
  RawConnection raw(server.port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), HasSubstr("Content-Length: 10"));
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST(Server, IdleAndStalledConnectionsAreClosed) {
  ServerOptions options;
  options.header_read_timeout = 200ms;
  options.idle_timeout = 200ms;
  TestServer server([](ResponseWriter& writer, Request&) { writer.Write("ok"); }, options);
  RawConnection partial(server.port());
  // This header never ends, so header_read_timeout applies; the second connection has finished a
  // request and falls under idle_timeout. The defaults of 30 s and 120 s would make the test very
  // slow.
  partial.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(partial.ClosedByPeer());
  RawConnection idle(server.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.ReadReply(), StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST(Server, Http10GetsItsOwnKeepAliveRules) {
  TestServer server([](ResponseWriter& writer, Request& request) {
    // Sends the header before the length is known, which leaves the end of the connection as the
    // only mark of where an HTTP/1.0 body ends.
    if (request.path == "/stream") writer.Flush();
    writer.Write("x");
  });
  // Keep-alive asked for and a known length: kept open and said so.
  RawConnection raw(server.port());
  // HTTP/1.0 closes after a reply unless the client asks otherwise, so the field is needed here; a
  // Host field is not required in this version.
  raw.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string reply = raw.ReadReply();
  EXPECT_THAT(reply, StartsWith("HTTP/1.0 200 OK"));
  EXPECT_THAT(reply, HasSubstr("Connection: keep-alive"));
  // No chunking for HTTP/1.0: a streamed body ends with the connection.
  raw.Send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string streamed = raw.ReadToClose();
  EXPECT_THAT(streamed, HasSubstr("Connection: close"));
  EXPECT_FALSE(streamed.find("Transfer-Encoding") != std::string::npos);
  EXPECT_TRUE(streamed.ends_with("\r\n\r\nx"));
}

// One reactor, whose thread serves requests itself: a handler that waits
// (here for a later request) must not hold the others up, round after
// round, as the reactor's two threads swap the loop between them.
TEST(Server, AWaitingHandlerHandsTheReactorOn) {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int released = 0;
  ServerOptions options;
  options.reactors = 1;
  options.max_workers = 4;
  TestServer server(
      [&](ResponseWriter& writer, Request& request) {
        std::unique_lock lock(mutex);
        if (request.path == "/wait") {
          int round = ++entered;
          changed.notify_all();
          // Waiting gives up the mutex, which the /release handler needs to raise the count.
          // Comparing with this request's own round keeps releases of earlier rounds from ending
          // the wait.
          bool ok = changed.wait_for(lock, 10s, [&] { return released >= round; });
          writer.Write(ok ? "released" : "timed out");
        } else {
          ++released;
          changed.notify_all();
          writer.Write("release");
        }
      },
      options);
  for (int round = 1; round <= 20; ++round) {
    auto waiting = std::async(std::launch::async, [&] {
      return HttpTestClient().Send({.url = server.Url("/wait"), .timeout = 15s}).body;
    });
    {
      std::unique_lock lock(mutex);
      // Makes sure /wait is inside its handler before /release is sent. The lock ends with this
      // block, because the next handler has to take it.
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == round; })) << round;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpTestClient().Send({.url = server.Url("/release"), .timeout = 5s}).body, "release")
        << round;
    // If /release were stuck behind the waiting handler, it could run only after that one's 10 s,
    // past both this bound and the client's 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << round;
    EXPECT_EQ(waiting.get(), "released") << round;
  }
}

// Requests beyond the workers and the pool's queue wait in the reactor for
// a place: a short burst is served whole; a request that finds no place
// within the reactor's wait gets 503, after that wait and not at once.
TEST(Server, RequestsBeyondThePoolWaitForAPlaceThenAreRefused) {
  struct Case {
    const char* name;
    std::chrono::milliseconds handler_time;
    int requests;
    bool some_refused;
  };
  // Two workers and two queue places hold 4 requests. The burst needs about 16 x 10 ms / 2 = 80
  // ms, so everyone finds a place within the 1 s wait. In the overload no handler ends before 2.5
  // s, so requests without a place give up first.
  for (const Case& c : {Case{"burst", 10ms, 16, false}, Case{"overload", 2500ms, 10, true}}) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.reactors = 1;
    options.max_workers = 2;
    options.max_queued_requests = 2;
    TestServer server(
        [&](ResponseWriter& writer, Request&) {
          std::this_thread::sleep_for(c.handler_time);
          writer.Write("done");
        },
        options);
    ASSERT_TRUE(server.ok());
    struct Outcome {
      int status;
      std::chrono::steady_clock::duration took;
    };
    std::vector<std::future<Outcome>> sent;
    for (int i = 0; i < c.requests; ++i) {
      // launch::async starts each request at once on its own thread; a deferred one would run only
      // at get(), one after another, and never fill the pool.
      sent.push_back(std::async(std::launch::async, [&] {
        auto start = std::chrono::steady_clock::now();
        int status = HttpTestClient().Send({.url = server.Url("/"), .timeout = 15s}).status;
        return Outcome{status, std::chrono::steady_clock::now() - start};
      }));
    }
    int served = 0, refused = 0;
    for (auto& outcome : sent) {
      Outcome got = outcome.get();
      if (got.status == 200) {
        ++served;
      } else {
        EXPECT_EQ(got.status, 503);
        EXPECT_GE(got.took, 900ms);  // it waited for a place first
        ++refused;
      }
    }
    EXPECT_EQ(served + refused, c.requests);
    EXPECT_EQ(refused > 0, c.some_refused) << served << " served, " << refused << " refused";
    // At least the two workers and the two queue places must lead to a 200, however many others
    // are refused.
    EXPECT_GE(served, 4);
  }
}

// Requests read in one turn are served one after another on the reactor's
// thread. When one of them waits (here for its body), the watch takes the
// loop over and, with it, the rest of that turn: they are served at once,
// not once the waiting one is done.
TEST(Server, RequestsReadWithOneThatWaitsAreNotHeldBehindIt) {
  ServerOptions options;
  options.reactors = 1;
  TestServer server(
      [](ResponseWriter& writer, Request& request) {
        if (request.path == "/busy") {
          // Keeps the reactor's thread for less than the watch's tick, while
          // the requests below arrive together.
          auto until = std::chrono::steady_clock::now() + 1500us;
          while (std::chrono::steady_clock::now() < until) {
          }
        } else if (request.path == "/hold") {
          std::error_code error;
          Consume(*request.body, error);
        }
        writer.Write("done");
      },
      options);
  ASSERT_TRUE(server.ok());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // All connections of the round are opened before the first request is sent, so the requests
    // can follow each other as closely as possible.
    RawConnection busy(server.port()), hold(server.port());
    std::vector<std::unique_ptr<RawConnection>> quick;
    for (int i = 0; i < 8; ++i) quick.push_back(std::make_unique<RawConnection>(server.port()));
    busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
    hold.Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
    for (auto& connection : quick) connection->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    for (auto& connection : quick) {
      EXPECT_THAT(connection->ReadUntil("done", 3s), HasSubstr("200 OK"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_THAT(busy.ReadUntil("done", 3s), HasSubstr("200 OK"));
    // Exactly the 4 declared bytes, sent only after all quick replies are in. So /hold was still
    // unable to finish while they were served.
    hold.Send("body");
    EXPECT_THAT(hold.ReadUntil("done", 3s), HasSubstr("200 OK"));
  }
}

TEST(Server, PipelinedRequestsAreAllAnswered) {
  // The reactor learns of input only as it arrives: whatever one read left
  // in the socket, or arrived while a request was served, is still read.
  TestServer server([](ResponseWriter& writer, Request& request) {
    std::error_code error;
    auto [size, sum] = Consume(*request.body, error);
    if (request.path == "/slow") std::this_thread::sleep_for(30ms);  // past the reactor's tick
    writer.Write(request.path + " " + std::to_string(size));
  });
  ASSERT_TRUE(server.ok());

  // More than one read's worth at once, a body in the middle, all of it
  // there before the server reads (it arrives while /slow is served).
  std::string burst = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 1000; ++i)
    burst += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  burst += "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" + Pattern(40000);
  burst += "GET /last HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection raw(server.port());
  // The first part is just the /slow request; the rest follows 10 ms later, while its handler
  // still sleeps for 30 ms, and so collects in the socket.
  ASSERT_TRUE(raw.Send(burst.substr(0, burst.find("GET /r0 "))));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(raw.Send(burst.substr(burst.find("GET /r0 "))));
  EXPECT_THAT(raw.ReadReply(), HasSubstr("/slow 0"));
  for (int i = 0; i < 1000; ++i) {
    // Replies must come in the order of the requests. The 0 is the body size, and the space before
    // it keeps "/r1 0" from matching the reply to /r10. ASSERT stops at the first gap, as all
    // later replies would be off too.
    ASSERT_THAT(raw.ReadReply(), HasSubstr("/r" + std::to_string(i) + " 0")) << i;
  }
  EXPECT_THAT(raw.ReadReply(), HasSubstr("/body 40000"));
  // Answered only if exactly 40000 bytes were taken as the body before it; one more or less would
  // spoil this request line.
  EXPECT_THAT(raw.ReadReply(), HasSubstr("/last 0"));

  // The next request arrives while the first is still being served.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(raw.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(raw.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(raw.ReadReply(2s), HasSubstr("/slow 0")) << round;
    EXPECT_THAT(raw.ReadReply(2s), HasSubstr("/after 0")) << round;
  }
}

TEST(Server, HandlerExceptionBecomes500) {
  // Thrown before anything was written, so the status line is still open and can become a 500.
  TestServer server([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  std::string reply = RawExchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 500"));
}

TEST(Server, BindFailureIsReportedByListen) {
  // A port another program holds (without SO_REUSEPORT).
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, so the system picks a free one at bind, and getsockname below finds out
  // which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  Server second([](ResponseWriter&, Request&) {});
  // Sharing a port through SO_REUSEPORT takes the option on every socket bound to it. The holder
  // lacks it, so this bind fails although the server sets it.
  auto error = second.Listen("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  EXPECT_EQ(error, std::errc::address_in_use);
  EXPECT_TRUE(second.Listen("no-port").operator bool());
  ::close(holder);
}

TEST(Server, ListensOnIpv6Loopback) {
  Server server(
      [](ResponseWriter& writer, Request& request) { writer.Write(request.remote_addr); });
  if (server.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  // Serve blocks until Close, hence the thread. The socket already listens, so the client can
  // connect even before Serve runs.
  std::thread serving([&] { server.Serve(); });
  HttpTestClient client;
  auto response = client.Get("http://[::1]:" + std::to_string(server.Port()) + "/");
  // Must come before the join, which would otherwise wait forever; the check of the reply comes
  // after both, so the thread is joined whatever its outcome.
  server.Close();
  serving.join();
  EXPECT_EQ(response.body, "[::1]:" + std::to_string(response.local_port));
}

}  // namespace
}  // namespace platform::http
