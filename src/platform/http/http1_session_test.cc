// The HTTP/1.1 session stepped as the reactor steps it, over a socket pair:
// a reply's last file piece outlives its handler (ServeReady says kSend),
// goes out as the peer reads (ContinueTransfer), is closed by the right
// framing, and the connection then serves its next request, already
// received or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http1_connection.h"
#include "platform/http/socket_transport.h"

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kFileSize = 3 << 20;

// A file whose bytes tell their position, so a piece sent twice, skipped
// or out of place shows.
class PatternFile {
 public:
  PatternFile() {
    char name[] = "/tmp/kivo-session-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    content_.resize(kFileSize);
    for (std::int64_t i = 0; i < kFileSize; ++i)
      content_[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    if (::write(fd_, content_.data(), content_.size()) != kFileSize) fd_ = -1;
  }
  ~PatternFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  const std::string& content() const { return content_; }

 private:
  int fd_ = -1;
  std::string content_;
};

// Reads with a time limit from a blocking socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool Fill() {
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    data_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool Line(std::string& line) {
    for (;;) {
      std::size_t end = data_.find("\r\n", used_);
      if (end != std::string::npos) {
        line = data_.substr(used_, end - used_);
        used_ = end + 2;
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool Take(std::size_t size, std::string& out) {
    while (data_.size() - used_ < size) {
      if (!Fill()) return false;
    }
    out.append(data_, used_, size);
    used_ += size;
    return true;
  }
  // One reply: its header block and its decoded body; false when the
  // stream ended first.
  bool Reply(std::string& head, std::string& body) {
    head.clear();
    body.clear();
    std::string line;
    std::int64_t length = -1;
    bool chunked = false;
    while (Line(line) && !line.empty()) {
      head += line + "\n";
      if (line.rfind("Content-Length: ", 0) == 0) length = std::stoll(line.substr(16));
      if (line == "Transfer-Encoding: chunked") chunked = true;
    }
    if (line.empty() && head.empty()) return false;
    if (!chunked) return length < 0 || Take(static_cast<std::size_t>(length), body);
    for (;;) {
      if (!Line(line)) return false;
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) return Line(line) && line.empty();
      std::string crlf;
      if (!Take(size, body) || !Take(2, crlf) || crlf != "\r\n") return false;
    }
  }
  // What was received and not taken.
  std::string Rest() const { return data_.substr(used_); }
  // True when nothing follows the replies read.
  bool AtEnd() { return used_ == data_.size() && !Fill(); }

 private:
  int fd_;
  std::string data_;
  std::size_t used_ = 0;
};

struct Case {
  const char* name;
  // What the handler of "/file" does with the file.
  void (*handler)(ResponseWriter& writer, int fd);
  std::string (*expected)(const std::string& content);  // the body
  bool close_after = false;                             // the request asks to close
  bool broken = false;                                  // the reply cannot complete
  bool waits = false;  // the handler itself waits for the client to read
};

const Case kCases[] = {
    {"LengthThenFile",
     [](ResponseWriter& w, int fd) {
       w.Header().Set("Content-Length", std::to_string(kFileSize));
       w.SendFile(fd, 0, kFileSize);
     },
     [](const std::string& c) { return c; }},
    {"ChunkedFileClosedAfterTheHandler",
     [](ResponseWriter& w, int fd) {
       w.Write("head");
       w.SendFile(fd, 0, kFileSize);
     },
     [](const std::string& c) { return "head" + c; }},
    {"SmallWriteQueuedBehindTheFile",
     [](ResponseWriter& w, int fd) {
       w.SendFile(fd, 5, kFileSize - 5);
       w.Write("tail");
     },
     [](const std::string& c) { return c.substr(5) + "tail"; }},
    {"SecondFileWaitsForTheFirst",
     [](ResponseWriter& w, int fd) {
       w.SendFile(fd, 0, kFileSize / 2);
       w.SendFile(fd, kFileSize / 2, kFileSize / 2);
     },
     [](const std::string& c) { return c; }, false, false, true},
    {"ConnectionCloseAfterTheFile",
     [](ResponseWriter& w, int fd) {
       w.Header().Set("Content-Length", std::to_string(kFileSize));
       w.SendFile(fd, 0, kFileSize);
     },
     [](const std::string& c) { return c; }, true},
    {"FileShorterThanPromised",
     [](ResponseWriter& w, int fd) {
       w.Header().Set("Content-Length", std::to_string(kFileSize + 10));
       w.SendFile(fd, 0, kFileSize + 10);
     },
     nullptr, false, true},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DeferredFile : public ::testing::TestWithParam<Case> {};

TEST_P(DeferredFile, ReplyCompletesFromTheReactorThenTheNextRequestIsServed) {
  const Case& c = GetParam();
  PatternFile file;
  ASSERT_GE(file.fd(), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int small = 16 * 1024;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  Handler handler = [&](ResponseWriter& writer, Request& request) {
    if (request.path == "/file") {
      c.handler(writer, file.fd());
    } else {
      writer.Write("second");
    }
  };
  ServerOptions options;
  options.stall_timeout = 10s;
  SocketTransport transport(pair[0], options.stall_timeout);
  Http1Connection<SocketTransport> session(transport, handler, options, ConnectionInfo{});

  // Both requests at once: the second waits in the input buffer while the
  // first reply's file goes out.
  std::string requests = std::string("GET /file HTTP/1.1\r\nHost: x\r\n") +
                         (c.close_after ? "Connection: close\r\n" : "") +
                         "\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(pair[1], requests.data(), requests.size(), 0),
            static_cast<ssize_t>(requests.size()));

  std::atomic<bool> handler_returned{false};
  std::vector<Next> steps;
  std::thread server([&] {
    Next next = session.PollHeader();
    for (int round = 0; round < 100000 && next != Next::kWait && next != Next::kClose; ++round) {
      if (next == Next::kServe) {
        next = session.ServeReady();
        steps.push_back(next);
        handler_returned = true;
      } else if (next == Next::kSend) {
        WaitFor(pair[0], session.TransferWantsRead() ? POLLIN : POLLOUT, Clock::now() + 10s);
        next = session.ContinueTransfer();
        if (next != Next::kSend) steps.push_back(next);
      } else {
        break;
      }
    }
    ::shutdown(pair[0], SHUT_RDWR);  // as the reactor closes it
  });

  if (!c.waits) {
    // The first handler returns although its reply is far from out.
    for (int i = 0; i < 1000 && !handler_returned; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(handler_returned);
  }

  Reader reader(pair[1]);
  std::string head, body;
  bool complete = reader.Reply(head, body);
  if (c.broken) {
    // Cut short, never padded: what came is the file's beginning.
    EXPECT_FALSE(complete);
    std::string rest = reader.Rest();
    EXPECT_TRUE(file.content().compare(0, rest.size(), rest) == 0);
  } else {
    ASSERT_TRUE(complete) << head;
    EXPECT_TRUE(body == c.expected(file.content())) << "body of " << body.size() << " bytes";
  }
  if (!c.close_after && !c.broken) {
    ASSERT_TRUE(reader.Reply(head, body));
    EXPECT_EQ(body, "second");
  }
  server.join();
  if (!c.broken) EXPECT_TRUE(reader.AtEnd());

  ASSERT_FALSE(steps.empty());
  // A handler that waits for the client may see its whole reply out.
  if (c.waits && steps == std::vector<Next>{Next::kWait}) return;
  EXPECT_EQ(steps.front(), Next::kSend);
  if (c.close_after || c.broken) {
    EXPECT_EQ(steps, (std::vector<Next>{Next::kSend, Next::kClose}));
  } else {
    // The transfer's end finds the next request whole; its reply is small
    // and the connection then waits for more.
    EXPECT_EQ(steps, (std::vector<Next>{Next::kSend, Next::kServe, Next::kWait}));
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeferredFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::http::internal
