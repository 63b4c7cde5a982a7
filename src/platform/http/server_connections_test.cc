// The server's handling of connections as such: replies refused before the
// body, many waiting connections, the connection cap (and accepting with no
// descriptor left), and the orderly stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using testing::HttpTestClient;
using ::testing::Not;
using testing::RawConnection;
using ::testing::StartsWith;
using testing::TestServer;
using testing::ThreadCount;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A handler that refuses pushes without reading their body, as the push
// endpoint does when the declared size exceeds the free disk space.
void RefuseUnread(ResponseWriter& writer, Request& request) {
  // Only the exact path /refuse is refused, and there request.body is never touched, so what the
  // client sends is still unread when the handler returns. Other paths are echoed back, which lets
  // a test tell which request a reply belongs to.
  if (request.path == "/refuse") {
    PlainError(writer, "no space", 507);
    return;
  }
  writer.Write("ok " + request.path);
}

TEST(EarlyReply, ReachesTheClientBeforeTheBody) {
  // The stall limit is far beyond the time each client waits: a reply that
  // waited for the body would come too late.
  ServerOptions options;
  options.stall_timeout = 60s;
  TestServer server(RefuseUnread, options);
  // 100,000,000 bytes is far beyond the default max_drain_size of 256 KiB, so the server cannot
  // read the rest away and has to close. The final blank line is left out so that a case can still
  // add a field before it ends the header.
  const std::string big_head = "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n";
  struct Case {
    std::string name;
    std::string sent;
    bool keeps_sending;
  };
  const Case cases[] = {
      {"header only, waiting", big_head + "\r\n", false},
      {"Expect: 100-continue", big_head + "Expect: 100-continue\r\n\r\n", false},
      {"part of the body, waiting", big_head + "\r\n" + std::string(100000, 'b'), false},
      {"sending all the time", big_head + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.Send(c.sent));
    std::atomic<bool> done{false};
    std::thread sender;
    if (c.keeps_sending) {
      // Sends at most 1000 x 64 KiB = 65,536,000 bytes, less than the declared length, so the body
      // is never complete however far the loop gets. It ends early once the test is done or a send
      // fails.
      sender = std::thread([&] {
        std::string filler(64 * 1024, 'b');
        for (int i = 0; i < 1000 && !done.load() && raw.Send(filler); ++i) {
        }
      });
    }
    auto start = Clock::now();
    std::string reply = raw.ReadUntil("no space\n", 5s);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 507 Insufficient Storage\r\n"));
    EXPECT_THAT(reply, HasSubstr("Connection: close"));
    // The handler never asked for the body, so the client must not be invited to send it, not even
    // in the case that expects 100 Continue.
    EXPECT_THAT(reply, Not(HasSubstr("100 Continue")));
    EXPECT_TRUE(raw.ClosedByPeer(5s));
    done.store(true);
    // The checks above are EXPECTs, which do not return from the test, so this join is reached;
    // destroying a joinable thread would end the process.
    if (sender.joinable()) sender.join();
  }
}

TEST(EarlyReply, SmallRestIsReadAwayAndTheConnectionKept) {
  TestServer server(RefuseUnread);
  RawConnection raw(server.port());
  // 300 of 1000 bytes are sent, which leaves 700 outstanding, well within the drain limit. The
  // server can therefore keep the connection and promise no close.
  raw.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
           std::string(300, 'b'));
  std::string reply = raw.ReadReply(3s);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 507"));
  EXPECT_THAT(reply, Not(HasSubstr("Connection: close")));
  // The rest of the body, then the next request on the same connection.
  raw.Send(std::string(700, 'b') + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(raw.ReadReply(3s), HasSubstr("ok /next"));
}

TEST(EarlyReply, CurlWithExpectContinueGetsTheRefusal) {
  TestServer server(RefuseUnread);
  HttpTestClient client;
  auto start = Clock::now();
  // curl waits up to a second for "100 Continue" before it sends anyway.
  auto response = client.Send({.method = "POST",
                               .url = server.Url("/refuse"),
                               .headers = {{"Expect", "100-continue"}},
                               .body = std::string(8 * 1024 * 1024, 'b'),
                               .timeout = 10s});
  EXPECT_EQ(response.status, 507) << response.error;
  // An interim status here would mean the server asked for the 8 MiB although the handler had
  // already refused them.
  EXPECT_TRUE(response.interim_statuses.empty());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(Connections, WaitingConnectionsHoldNoThreads) {
  ServerOptions options;
  // Must outlast the opening of all the connections below, since a half-sent header is completed
  // at the end of the test and has to be still open then.
  options.header_read_timeout = 20s;
  TestServer server(RefuseUnread, options);
  constexpr int kEach = 150;
  std::vector<std::unique_ptr<RawConnection>> idle, trickling;
  for (int i = 0; i < kEach; ++i) {
    // Kept alive after one request, then idle.
    auto connection = std::make_unique<RawConnection>(server.port());
    connection->Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(connection->ReadReply(), HasSubstr("ok /warm"));
    idle.push_back(std::move(connection));
    // Part of a header, the rest never comes.
    auto slow = std::make_unique<RawConnection>(server.port());
    slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ");
    trickling.push_back(std::move(slow));
  }
  std::this_thread::sleep_for(100ms);
  // 2 x 150 = 300 connections are open here. One thread for each, or even for each of just one
  // kind, would go far past 40.
  EXPECT_LT(ThreadCount(), 40) << "threads held by waiting connections";
  HttpTestClient client;
  auto fresh = client.Get(server.Url("/fresh"));
  EXPECT_EQ(fresh.body, "ok /fresh");
  // Both kinds are still served when they go on.
  idle[7]->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle[7]->ReadReply(), HasSubstr("ok /again"));
  // Completes the X-Pad value and ends the header, so the request becomes whole only now.
  trickling[9]->Send("y\r\n\r\n");
  EXPECT_THAT(trickling[9]->ReadReply(), HasSubstr("ok /slow"));
}

TEST(Connections, TricklingHeaderIsDroppedAtTheHeaderLimit) {
  ServerOptions options;
  options.header_read_timeout = 400ms;
  TestServer server(RefuseUnread, options);
  RawConnection raw(server.port());
  auto start = Clock::now();
  std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool closed = false;
  // One byte goes out about every 50 ms, and once the 33 bytes are used up the header goes on with
  // "a", so it never ends. If each byte renewed the 400 ms limit, the connection would stay open
  // for all 60 steps, about 3 s, and the test would fail.
  for (int i = 0; i < 60 && !closed; ++i) {
    raw.Send(header.substr(0, 1));
    header = header.size() > 1 ? header.substr(1) : "a";
    closed = raw.ClosedByPeer(50ms);
  }
  EXPECT_TRUE(closed);
  auto took = Clock::now() - start;
  // Allows 50 ms less than the limit, because the clock here starts only after the connection was
  // opened.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s);
}

TEST(Connections, BeyondTheCapNewConnectionsGet503) {
  ServerOptions options;
  options.max_connections = 3;
  TestServer server(RefuseUnread, options);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the reply proves that the server has accepted and counted this connection before
    // the next one is opened; without it the extra one might not be the fourth.
    ASSERT_THAT(held.back()->ReadReply(), HasSubstr("ok /held"));
  }
  RawConnection extra(server.port());
  extra.Send("GET /extra HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = Clock::now();
  std::string refused = extra.ReadToClose(5s);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Connection: close"));
  extra.Close();  // the refused connection counts until either side closes it
  // A held connection still works; once one leaves, a new one is served.
  held[0]->Send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(held[0]->ReadReply(), HasSubstr("ok /still"));
  held[1]->Close();
  std::string later;
  // The server notices the closed connection in its own time, so early attempts may still be
  // refused. The loop allows for 100 pauses of 20 ms, 2 s in all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    RawConnection next(server.port());
    next.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    later = next.ReadReply();
    if (later.find("ok /later") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);  // the refusal may still linger
  }
  EXPECT_THAT(later, HasSubstr("ok /later"));
}

// With no descriptor left in the process (files opened outside the
// budget), accepting still goes on with the spare descriptor kept for it:
// a new connection gets the cap's 503 at once rather than a queue that
// stops moving.
TEST(Connections, OutOfDescriptorsNewConnectionsStillGet503) {
  TestServer server(RefuseUnread);
  {
    RawConnection first(server.port());
    first.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(first.ReadReply(), HasSubstr("ok /first"));
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptors and the limit come back before any assertion, so a
  // failure here leaves the later tests a normal process.
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::string reply;
  if (connected == 0) {
    char buffer[512];
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(client);
  ASSERT_EQ(connected, 0);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  // Once descriptors are back, connections are served again.
  RawConnection later(server.port());
  later.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(later.ReadReply(), HasSubstr("ok /later"));
}

// A server on its own thread, for the stop tests.
struct RunningServer {
  explicit RunningServer(Handler handler) : server(std::move(handler)) {
    // Listening before the thread starts means Port() is valid and clients can connect as soon as
    // the constructor returns, even if Serve has not begun yet.
    EXPECT_FALSE(server.Listen("127.0.0.1:0"));
    serving = std::async(std::launch::async, [this] { return server.Serve(); });
  }
  Server server;
  // Declared after the server and so destroyed first. The destructor of a future from std::async
  // waits for its task, so a test must stop the server before this object goes out of scope, or it
  // waits for Serve forever.
  std::future<std::error_code> serving;
};

TEST(Shutdown, FinishesRequestsInFlightAndClosesTheRest) {
  std::atomic<int> started{0};
  RunningServer running([&](ResponseWriter& writer, Request& request) {
    if (request.path == "/slow") {
      // Counted before the sleep, so a test that sees 1 knows the request is inside the handler
      // and not merely sent.
      ++started;
      std::this_thread::sleep_for(500ms);
    }
    writer.Write("done " + request.path);
  });
  int port = running.server.Port();
  // Three connections are brought into three states before the stop: idle after a reply, with half
  // a header sent, and with a request in its handler.
  RawConnection idle(port);
  idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(idle.ReadReply(), HasSubstr("done /first"));
  RawConnection partial(port);
  partial.Send("GET /never HTTP/1.1\r\n");
  RawConnection slow(port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (started.load() == 0) std::this_thread::sleep_for(5ms);

  auto start = Clock::now();
  // Shutdown returns only when the connections have closed, so it runs on a thread of its own
  // while the test acts as the clients it waits for.
  auto stopped = std::async(std::launch::async, [&] { return running.server.Shutdown(5s); });
  EXPECT_TRUE(idle.ClosedByPeer(2s));
  // A request whose header had begun is served once it is whole; its reply
  // closes the connection.
  partial.Send("Host: x\r\n\r\n");
  std::string finished = partial.ReadToClose(2s);
  EXPECT_THAT(finished, HasSubstr("done /never"));
  EXPECT_THAT(finished, HasSubstr("Connection: close"));
  std::string reply = slow.ReadToClose(5s);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(reply, HasSubstr("Connection: close"));
  EXPECT_THAT(reply, HasSubstr("done /slow"));
  EXPECT_TRUE(stopped.get());
  // Well below the grace of 5 s: Shutdown must return when the last connection has closed and not
  // sit out the whole time.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE(running.serving.get());  // Serve returned without an error
  RawConnection after(port);
  EXPECT_TRUE(!after.connected() || after.ClosedByPeer(2s));
}

TEST(Shutdown, CutsWhatOutlastsTheGrace) {
  std::atomic<bool> reading{false};
  std::atomic<bool> body_failed{false};
  RunningServer running([&](ResponseWriter& writer, Request& request) {
    char buffer[4096];
    std::error_code error;
    reading.store(true);
    // Only 3 of the declared 1,000,000 bytes arrive, so Read blocks. The default stall limit is 5
    // minutes, so within this test it is the cut at the end of the grace that wakes it.
    while (request.body->Read(buffer, sizeof buffer, error) > 0) {
    }
    // Read returns 0 at the end of a body as well as on failure; only the error tells the two
    // apart.
    body_failed.store(static_cast<bool>(error));
    writer.Write("late");
  });
  RawConnection push(running.server.Port());
  push.Send("POST /push HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc");
  while (!reading.load()) std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  EXPECT_FALSE(running.server.Shutdown(300ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // Checked without waiting: the test relies on the handler having ended by the time Shutdown
  // returns.
  EXPECT_TRUE(body_failed.load());
  EXPECT_TRUE(push.ClosedByPeer(2s));
}

}  // namespace
}  // namespace platform::http
