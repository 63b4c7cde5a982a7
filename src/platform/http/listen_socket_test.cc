// Listening sockets across a restart: passed sockets found by name or
// address, a port bound twice (only to take over), and a stop that
// answers what is queued.
#include "platform/http/listen_socket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/http_test_client.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using ::testing::StartsWith;

using namespace std::chrono_literals;

void Hello(ResponseWriter& writer, Request& request) { writer.Write("hello " + request.path); }

// A listening socket on 127.0.0.1, as a service manager would hold it.
int ManagerSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(ParsePassedSockets, ReadsTheActivationVariables) {
  const pid_t self = 4242;
  struct Case {
    const char* pid;
    const char* fds;
    const char* names;
    std::vector<std::string> expected;  // names, descriptors from 3 on
  };
  const std::vector<Case> cases = {
      {"4242", "2", "public:internal", {"public", "internal"}},
      {"4242", "1", nullptr, {""}},
      {"4242", "2", "public", {"public", ""}},
      {"4243", "2", "public:internal", {}},  // meant for another process
      {nullptr, "2", nullptr, {}},
      {"4242", "0", nullptr, {}},
      {"4242", "2x", nullptr, {}},
      {"4242x", "2", nullptr, {}},
      {"4242", "-1", nullptr, {}},
  };
  for (const Case& c : cases) {
    auto sockets = ParsePassedSockets(c.pid, c.fds, c.names, self);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      EXPECT_EQ(sockets[i].fd, 3 + static_cast<int>(i));
      names.push_back(sockets[i].name);
    }
    EXPECT_EQ(names, c.expected) << (c.pid ? c.pid : "(none)") << " " << c.fds;
  }
}

TEST(PassedSockets, TakesTheSocketBoundToTheAddress) {
  int port_a = 0;
  int port_b = 0;
  int a = ManagerSocket(port_a);
  int b = ManagerSocket(port_b);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int unbound = ::socket(AF_INET, SOCK_STREAM, 0);
  PassedSockets passed({{a, "kivo-registry.socket"}, {b, "internal"}, {unbound, "public"}});
  auto at = [](int port) { return ListenAddress{"127.0.0.1", static_cast<std::uint16_t>(port)}; };

  bool elsewhere = false;
  EXPECT_EQ(passed.Take("internal", at(port_a), &elsewhere), a)
      << "a name never takes a socket bound elsewhere";
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(passed.Take("public", at(port_b), &elsewhere), b);
  EXPECT_EQ(
      passed.Take("public", ListenAddress{"", static_cast<std::uint16_t>(port_a)}, &elsewhere), -1)
      << "a socket on 127.0.0.1 is not one on every interface";
  EXPECT_TRUE(elsewhere) << "\"public\" exists (not listening): a unit to fix";
  EXPECT_EQ(passed.Take("public", at(port_b)), -1) << "each socket is taken once";
  EXPECT_EQ(passed.Untaken().size(), 1u);
  ::close(a);
  ::close(b);
  ::close(unbound);
}

TEST(PassedSockets, NameDecidesBetweenSocketsOnOneAddress) {
  int port = 0;
  int a = ManagerSocket(port);
  ASSERT_GE(a, 0);
  int b = ::dup(a);
  PassedSockets passed({{a, "internal"}, {b, "public"}});
  ListenAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
  EXPECT_EQ(passed.Take("public", address), b);
  EXPECT_EQ(passed.Take("public", address), a) << "then any socket on the address";
  ::close(a);
  ::close(b);
}

// The next process of a restart binds the port while the first drains,
// when it says it takes over; a stray second server fails instead of
// sharing the port. Nobody binds beside a program that does not share it.
TEST(ListenSocket, OnlyATakeOverBindsAPortInUse) {
  struct Case {
    const char* what;
    bool first_is_server;
    Binding second;
    std::optional<std::errc> refused;  // none: it binds
  } cases[] = {
      {"a take-over", true, Binding::kTakeOver, std::nullopt},
      {"a second server", true, Binding::kExclusive, std::errc::address_in_use},
      {"a take-over from another program", false, Binding::kTakeOver, std::errc::address_in_use},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server first(Hello);
    int other = -1, port = 0;
    if (c.first_is_server) {
      ASSERT_FALSE(first.Listen("127.0.0.1:0"));
      port = first.Port();
    } else {
      other = ManagerSocket(port);
      ASSERT_GE(other, 0);
    }
    Server second(Hello);
    std::error_code error = second.Listen("127.0.0.1:" + std::to_string(port), c.second);
    if (c.refused) {
      EXPECT_EQ(error, *c.refused) << error.message();
    } else {
      EXPECT_FALSE(error) << error.message();
    }
    if (other >= 0) ::close(other);
  }
}

// Connections the kernel queued for a listener that has not accepted them
// yet: an orderly stop answers each instead of resetting it.
TEST(ListenSocket, StopAnswersQueuedConnections) {
  Server server(Hello);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  // No Serve: every connection stays in the listener's queue, some with
  // their request sent, some still silent.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    ASSERT_TRUE(clients.back()->connected());
    if (i % 2 == 0) {
      ASSERT_TRUE(
          clients.back()->Send("GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
  }
  std::thread stop([&] { server.Shutdown(5s); });
  std::this_thread::sleep_for(100ms);
  for (int i = 1; i < 16; i += 2) {
    ASSERT_TRUE(clients[i]->Send("GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 16; ++i) {
    // The whole reply, then the close.
    std::string reply = clients[i]->ReadToClose(5s);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << "connection " << i;
    EXPECT_THAT(reply, HasSubstr("hello /q" + std::to_string(i)));
  }
  stop.join();
}

// A passed socket outlives the process serving it: the stop leaves what
// is queued, and what comes after, for the next process.
TEST(ListenSocket, PassedSocketKeepsItsQueueForTheNextProcess) {
  int port = 0;
  int manager = ManagerSocket(port);
  ASSERT_GE(manager, 0);

  auto first = std::make_unique<Server>(Hello);
  first->Adopt(::dup(manager));
  EXPECT_EQ(first->Port(), port);
  std::thread serving([&] { first->Serve(); });
  RawConnection early(port);
  ASSERT_TRUE(early.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(early.ReadReply(5s), HasSubstr("hello /early"));
  EXPECT_TRUE(first->Shutdown(2s));
  serving.join();
  first.reset();

  // Between the processes: the connection waits, it is not refused.
  RawConnection between(port);
  ASSERT_TRUE(between.connected());
  ASSERT_TRUE(between.Send("GET /between HTTP/1.1\r\nHost: x\r\n\r\n"));

  Server next(Hello);
  next.Adopt(::dup(manager));
  std::thread next_serving([&] { next.Serve(); });
  EXPECT_THAT(between.ReadReply(5s), HasSubstr("hello /between"));
  next.Close();
  next_serving.join();
  ::close(manager);
}

}  // namespace
}  // namespace platform::http
