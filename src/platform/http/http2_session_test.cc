// The HTTP/2 session over a socket pair, driven by an nghttp2 client session
// or by handcrafted bytes.
#include "platform/http/http2_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http2_core.h"

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;

// The fixed 24 bytes a client sends before its first frame. Tests that send raw bytes prepend it
// themselves; the nghttp2 client session produces its own.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A session on one end of a socket pair, served on a thread.
class SessionFixture {
 public:
  // `pool`: the workers, shared with the test (the session's own if null).
  explicit SessionFixture(Handler handler, ServerOptions options = {}, Http2Limits limits = {},
                          WorkerPool* pool = nullptr)
      : handler_(std::move(handler)), options_(options) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    io_ = std::make_unique<PlainSocketIo>(fds_[0]);
    thread_ = std::thread([this, limits, pool] {
      Http2Session session(*io_, handler_, options_, ConnectionInfo{"10.0.0.1:5", true, {}},
                           limits);
      session.Run(pool);
      ended_ = true;
    });
  }
  ~SessionFixture() {
    ::shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int peer() const { return fds_[1]; }
  // The session's own thread.
  std::thread::id owner() const { return thread_.get_id(); }
  bool ended() const { return ended_; }

  // Everything the session sends until it closes or `limit` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[1], POLLIN, 0};
      // The fixture keeps the session's descriptor open until its destructor, so the end of Run
      // need not show up as end of stream here. Waiting in 50 ms slices lets the loop look at
      // `ended_` as well.
      if (::poll(&p, 1, 50) <= 0) {
        if (ended_) break;  // the session is over and everything it sent is read
        continue;
      }
      char buffer[16384];
      ssize_t n = ::recv(fds_[1], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  Handler handler_;
  ServerOptions options_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<PlainSocketIo> io_;
  std::thread thread_;
  // Written by the session thread and polled by the test thread, hence atomic.
  std::atomic<bool> ended_{false};
};

// Frame types found in a byte stream of frames (after nothing else).
std::vector<int> FrameTypes(std::string_view bytes) {
  std::vector<int> types;
  while (bytes.size() >= 9) {
    // A frame starts with nine bytes: a 24-bit big-endian length, type, flags and a four-byte
    // stream id. The length leaves out those nine, so leading bytes 0, 0, 5 mean a step of 14 to
    // the next frame.
    std::size_t length = (static_cast<unsigned char>(bytes[0]) << 16) |
                         (static_cast<unsigned char>(bytes[1]) << 8) |
                         static_cast<unsigned char>(bytes[2]);
    types.push_back(static_cast<unsigned char>(bytes[3]));
    // A frame cut off in its payload still has its type counted, but nothing after it can be
    // located.
    if (bytes.size() < 9 + length) break;
    bytes.remove_prefix(9 + length);
  }
  return types;
}

void Reply(ResponseWriter& writer, Request& request) { writer.Write(request.path); }

TEST(Http2SessionTest, MalformedInputEndsTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    // Checked both ways: true needs a GOAWAY in the session's output, false needs there to be
    // none.
    bool goaway;
  };
  // An empty SETTINGS frame, type 4 on stream 0. The explicit length is needed because the literal
  // begins with a zero byte and would otherwise give an empty string.
  const std::string settings_frame("\0\0\0\4\0\0\0\0\0", 9);
  const Case cases[] = {
      {"not a preface", "GET / HTTP/1.1\r\n\r\n" + std::string(20, 'x'), false},
      // DATA on stream 0 is a connection error.
      {"data on stream 0",
       std::string(kPreface) + settings_frame + std::string("\0\0\1\0\0\0\0\0\0x", 10), true},
      // A SETTINGS frame whose length is not a multiple of 6.
      {"bad settings length", std::string(kPreface) + std::string("\0\0\5\4\0\0\0\0\0abcde", 14),
       true},
      // HEADERS with a header block that does not decode.
      {"bad header block",
       std::string(kPreface) + settings_frame + std::string("\0\0\3\1\5\0\0\0\1\xff\xff\xff", 12),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its session, so each gets a fresh one.
    SessionFixture fixture(Reply);
    ASSERT_EQ(::send(fixture.peer(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    std::string sent = fixture.ReadUntilClosed(5s);
    // Reading can stop at a closed connection shortly before `ended_` is set, so up to 100 × 20 ms
    // are allowed for it.
    for (int i = 0; i < 100 && !fixture.ended(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fixture.ended());
    auto types = FrameTypes(sent);
    bool goaway = std::find(types.begin(), types.end(), NGHTTP2_GOAWAY) != types.end();
    EXPECT_EQ(goaway, c.goaway);
  }
}

// A minimal nghttp2 client over the socket pair.
class Client {
 public:
  // `window`: the initial window of each stream the client grants.
  explicit Client(int fd, std::uint32_t window = NGHTTP2_INITIAL_WINDOW_SIZE) : fd_(fd) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, +[](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* user) {
          static_cast<Client*>(user)->bodies_[id].append(reinterpret_cast<const char*>(data),
                                                         length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, +[](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
            static_cast<Client*>(user)->statuses_[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), value_length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
          static_cast<Client*>(user)->closed_[id] = code;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    Grant(window);
  }

  // Sets the initial window of every stream (open ones too) to `window`.
  void Grant(std::uint32_t window) {
    nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
  }
  ~Client() { nghttp2_session_del(session_); }

  // Queues a request and returns its stream id; nothing is sent until RunUntil. nghttp2 copies the
  // names and values on submit, so `path` may be a temporary. With no data provider the HEADERS
  // frame also ends the request.
  std::int32_t Get(const std::string& path) {
    auto nv = [](const char* name, const std::string& value) {
      return nghttp2_nv{(std::uint8_t*)name, (std::uint8_t*)value.data(), std::strlen(name),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string get = "GET", scheme = "https", host = "x";
    nghttp2_nv fields[] = {nv(":method", get), nv(":scheme", scheme), nv(":authority", host),
                           nv(":path", path)};
    return nghttp2_submit_request(session_, nullptr, fields, 4, nullptr, nullptr);
  }

  void Reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Exchanges frames until `done` or the limit.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // The limit is checked after `done`, so a condition that already holds succeeds even when
      // time has run out.
      if (std::chrono::steady_clock::now() > deadline) return false;
      const std::uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        // nghttp2 hands out each block once, so the rest of a partial send would be lost and the
        // stream of frames broken; it counts as failure.
        if (::send(fd_, data, n, MSG_NOSIGNAL) != n) return false;
      }
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets `done` be tested again when it depends on handler threads rather than
      // on received frames.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[16384];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      // The connection is over, but the frames handled before may already have met the condition.
      if (got <= 0) return done();
      // Input can queue answers such as a SETTINGS acknowledgement or window updates; the next
      // round sends them.
      if (nghttp2_session_mem_recv(session_, (const std::uint8_t*)buffer, got) < 0) return false;
    }
    return true;
  }

  // Keyed by stream id and filled by the callbacks inside RunUntil, on the test's own thread, so
  // no lock is needed. `closed_` holds the error code, 0 for a stream that finished normally.
  std::map<std::int32_t, std::string> bodies_, statuses_;
  std::map<std::int32_t, std::uint32_t> closed_;

 private:
  // Borrowed from the fixture, which closes it.
  int fd_;
  nghttp2_session* session_ = nullptr;
};

TEST(Http2SessionTest, ServesStreamsAndRefusesBeyondTheHandlerLimit) {
  // Handlers that outlive their streams (reset by the client) still count:
  // opening and resetting streams cannot pile up threads.
  std::atomic<bool> release{false};
  // Declared before the fixture, whose destructor joins the session thread, so both flags outlive
  // the handlers that refer to them.
  std::atomic<int> running{0};
  SessionFixture fixture(
      [&](ResponseWriter& writer, Request& request) {
        ++running;
        if (request.path == "/hold") {
          while (!release) std::this_thread::sleep_for(5ms);
        }
        writer.Write(request.path + " " + request.remote_addr + " " + request.protocol);
        --running;
      },
      ServerOptions{}, Http2Limits{.max_concurrent_streams = 4});
  Client client(fixture.peer());
  std::vector<std::int32_t> held;
  for (int i = 0; i < 4; ++i) held.push_back(client.Get("/hold"));
  // All four handlers must be inside their loop before the resets, or a reset could reach a stream
  // whose handler has not started.
  ASSERT_TRUE(client.RunUntil([&] { return running == 4; }, 5s));
  for (std::int32_t id : held) client.Reset(id);
  // From here the client has no open stream while four handlers still run, so a refusal of the
  // next request must come from counting handlers.
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_.size() == 4; }, 5s));
  std::int32_t refused = client.Get("/more");
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_.count(refused) > 0; }, 5s));
  EXPECT_EQ(client.closed_[refused], static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  release = true;
  ASSERT_TRUE(client.RunUntil([&] { return running == 0; }, 5s));
  // The workers are free again: further streams are served.
  std::vector<std::int32_t> again;
  for (int i = 0; i < 3; ++i) again.push_back(client.Get("/again"));
  // Four held, one refused and three new streams make 8.
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_.size() == 8; }, 5s));
  for (std::int32_t id : again) {
    EXPECT_EQ(client.statuses_[id], "200");
    // Path, peer address and protocol come back in the body, which shows that the ConnectionInfo
    // given by the fixture reaches the request.
    EXPECT_EQ(client.bodies_[id], "/again 10.0.0.1:5 HTTP/2.0");
    EXPECT_EQ(client.closed_[id], 0u);
  }
}

TEST(Http2SessionTest, FileRangesFollowWrittenBytesAndShortFilesReset) {
  // Small ranges are copied by the handler, large ones read by the session
  // (at once from pages in memory, on the pool from the disk: the file's
  // pages are dropped before the second round); either way the bytes keep
  // their place in the reply, and a file shorter than the range never
  // passes for a complete reply.
  std::string content(300 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  char path[] = "/tmp/kivo-h2-file.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct Case {
    const char* name;
    std::int64_t offset, length;
    bool complete;
  };
  const std::int64_t size = static_cast<std::int64_t>(content.size());
  const Case cases[] = {
      {"small", 100, 100, true},
      {"empty", 5, 0, true},
      {"small past the end", size - 50, 100, false},
      {"large", 10, 200 * 1024, true},
      {"large past the end", size - 100 * 1024, 200 * 1024, false},
  };
  ASSERT_EQ(::fdatasync(fd), 0);
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "pages in memory" : "pages dropped");
    if (!cached) {
      // No read-ahead either: the session's reads find the pages missing.
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    SessionFixture fixture([&](ResponseWriter& writer, Request& request) {
      const Case& c = cases[std::stoi(request.path.substr(1))];
      writer.Write("head:");
      if (!writer.SendFile(fd, c.offset, c.length)) {
        writer.Abort();
        return;
      }
      writer.Write(":tail");
    });
    Client client(fixture.peer());
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      ids.push_back(client.Get("/" + std::to_string(i)));
    ASSERT_TRUE(client.RunUntil([&] { return client.closed_.size() == std::size(cases); }, 10s));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      if (c.complete) {
        EXPECT_EQ(client.closed_[ids[i]], 0u);
        EXPECT_TRUE(client.bodies_[ids[i]] ==
                    "head:" +
                        content.substr(static_cast<std::size_t>(c.offset),
                                       static_cast<std::size_t>(c.length)) +
                        ":tail");
      } else {
        EXPECT_NE(client.closed_[ids[i]], 0u);
      }
    }
  }
  ::close(fd);
  ::unlink(path);
}

TEST(Http2SessionTest, ReplyBuffersWaitForTheReplyByteBudget) {
  // Three streams of a client that grants no window, with room in the
  // budget for the session's output batch and two reply buffers: the third
  // handler's Write waits. Once the client reads, every reply completes and
  // the budget is whole again.
  constexpr std::size_t kBuffer = 64 * 1024;
  constexpr std::size_t kHeld = 2 * kBuffer + Http2SessionCore::kOutputRoom;
  const std::string piece(40 * 1024, 'r');
  ResourceBudget budget({.descriptors = 8, .reply_bytes = kHeld});
  std::atomic<int> first_writes{0}, failed{0};
  {
    SessionFixture fixture(
        [&](ResponseWriter& writer, Request&) {
          bool ok = writer.Write(piece);
          if (ok) ++first_writes;
          for (int i = 0; ok && i < 2; ++i) ok = writer.Write(piece);
          if (!ok) ++failed;
        },
        ServerOptions{}, Http2Limits{.stream_output_buffer = kBuffer, .budget = &budget});
    Client client(fixture.peer(), /*window=*/0);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(client.Get("/" + std::to_string(i)));
    ASSERT_TRUE(client.RunUntil([&] { return first_writes == 2; }, 5s));
    client.RunUntil([] { return false; }, 300ms);  // the third would be through by now
    EXPECT_EQ(first_writes, 2);
    EXPECT_EQ(budget.ReplyBytesInUse(), kHeld);
    client.Grant(1 << 20);
    ASSERT_TRUE(client.RunUntil([&] { return client.closed_.size() == 3; }, 10s));
    for (std::int32_t id : ids) {
      EXPECT_EQ(client.closed_[id], 0u);
      EXPECT_TRUE(client.bodies_[id] == piece + piece + piece);
    }
    EXPECT_EQ(failed, 0);
  }
  EXPECT_EQ(budget.ReplyBytesInUse(), 0u);
}

TEST(Http2SessionTest, AStreamFindingTheBudgetSpentIsRefusedWithinTheStallLimit) {
  // Other replies hold the whole budget: a Write waits at most the stall
  // limit, then fails and the stream is refused (the client may retry),
  // while the session's frames go out one at a time, without a batch's
  // room; once the budget has room again, replies are served.
  ResourceBudget budget({.descriptors = 8, .reply_bytes = 256 * 1024});
  ResourceBudget::Hold elsewhere = budget.Take(0, 256 * 1024);
  ServerOptions options;
  options.stall_timeout = 300ms;
  std::atomic<int> failed{0};
  SessionFixture fixture(
      [&](ResponseWriter& writer, Request& request) {
        if (!writer.Write(request.path)) ++failed;
      },
      options, Http2Limits{.budget = &budget});
  Client client(fixture.peer());
  auto start = Clock::now();
  std::int32_t refused = client.Get("/spent");
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_.count(refused) > 0; }, 5s));
  EXPECT_LT(Clock::now() - start, options.stall_timeout + 1s);
  EXPECT_EQ(client.closed_[refused], static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(failed, 1);
  elsewhere.Reset();
  std::int32_t served = client.Get("/again");
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_.count(served) > 0; }, 5s));
  EXPECT_EQ(client.closed_[served], 0u);
  EXPECT_EQ(client.bodies_[served], "/again");
}

// A file system whose pages are never in memory: every read that must not
// wait fails, every other read is noted with its thread.
class ColdFiles : public FileReader {
 public:
  ssize_t Read(int fd, char* buffer, std::size_t size, std::int64_t offset) const override {
    std::lock_guard lock(mutex_);
    readers_.push_back(std::this_thread::get_id());
    return FileReader::Read(fd, buffer, size, offset);
  }
  ssize_t ReadCached(int, char*, std::size_t, std::int64_t) const override {
    errno = EAGAIN;
    return -1;
  }
  std::vector<std::thread::id> readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> readers_;
};

TEST(Http2SessionTest, AFileChunkFromTheDiskWaitsForAWorker) {
  // Every worker busy and the range's pages out of memory: the session does
  // not read the chunk on its own thread (where a slow disk would hold up
  // every stream); the stream waits, and completes once a worker is free.
  constexpr std::size_t kSize = 1 << 20;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  char path[] = "/tmp/kivo-h2-cold.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{fd};
  ASSERT_EQ(::write(fd, content.data(), kSize), static_cast<ssize_t>(kSize));
  ColdFiles cold;
  // What holds the workers busy outlives the pool, and they are let go
  // before the session and the pool wait for them, whichever assertion ends
  // the test.
  std::mutex mutex;
  std::condition_variable changed;
  bool free_workers = false;
  auto let_go = [&] {
    {
      std::lock_guard lock(mutex);
      free_workers = true;
    }
    changed.notify_all();
  };
  WorkerPool pool(WorkerPoolOptions{.max_threads = 1, .max_queued = 1});
  std::atomic<bool> handed{false};
  SessionFixture fixture(
      [&](ResponseWriter& writer, Request&) {
        writer.Header().Set("Content-Length", std::to_string(kSize));
        handed = writer.SendFile(fd, 0, kSize);
      },
      ServerOptions{}, Http2Limits{.file_reader = &cold}, &pool);
  Client client(fixture.peer(), /*window=*/0);  // nothing is read before the pool is full
  std::int32_t id = client.Get("/file");
  ASSERT_TRUE(client.RunUntil([&] { return handed && client.statuses_.count(id) > 0; }, 5s));

  auto busy = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return free_workers; });
  };
  struct LetGoAtEnd {
    std::function<void()> let_go;
    ~LetGoAtEnd() { let_go(); }
  } let_go_at_end{let_go};
  ASSERT_TRUE(pool.Post(busy));
  ASSERT_TRUE(pool.Post(busy));
  ASSERT_TRUE(pool.Saturated());
  client.Grant(1 << 20);
  client.RunUntil([] { return false; }, 300ms);
  EXPECT_EQ(client.bodies_[id].size(), 0u) << "read while every worker was busy";
  let_go();
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_.count(id) > 0; }, 10s));
  EXPECT_EQ(client.closed_[id], 0u);
  EXPECT_TRUE(client.bodies_[id] == content);
  for (std::thread::id reader : cold.readers()) EXPECT_NE(reader, fixture.owner());
}

TEST(Http2SessionTest, IdleSessionSaysGoodbye) {
  ServerOptions options;
  // Far below the 5 s read limit, so the GOAWAY arrives while the test is still reading.
  options.idle_timeout = 200ms;
  SessionFixture fixture(Reply, options);
  // A valid preface and an empty SETTINGS frame, with no request after them: the connection is
  // well formed but never has a stream, which leaves the idle limit to end it.
  std::string preface = std::string(kPreface) + std::string("\0\0\0\4\0\0\0\0\0", 9);
  ::send(fixture.peer(), preface.data(), preface.size(), MSG_NOSIGNAL);
  std::string sent = fixture.ReadUntilClosed(5s);
  auto types = FrameTypes(sent);
  EXPECT_NE(std::find(types.begin(), types.end(), NGHTTP2_GOAWAY), types.end());
  for (int i = 0; i < 100 && !fixture.ended(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fixture.ended());
}

}  // namespace
}  // namespace platform::http::internal
