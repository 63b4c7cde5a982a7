// The reactor driven with stand-in connections: what it registers and
// closes, and when it wakes, at the moments where real connections make
// the faults hard to reach.
#include "platform/http/reactor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/reactor_internals.h"

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;

// What a stand-in connection saw; it outlives the connection.
struct Seen {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> readable{0};
  std::atomic<Clock::rep> woken_at{0};  // when the seated task woke it
  std::atomic<Clock::rep> read_at{0};   // the last OnReadable
  ReactorHooks hooks;
};

// A connection that waits for one readiness at a time (not edge-triggered).
// `seated`: on its first readiness it seats a handler task that wakes it
// and then keeps the reactor's thread past the watch's tick.
class StandIn final : public ReactorConnection {
 public:
  StandIn(std::shared_ptr<Seen> seen, bool resident, bool seated)
      : seen_(std::move(seen)), resident_(resident), seated_(seated) {}
  ~StandIn() override { seen_->destroyed = true; }

  void Attach(ReactorHooks hooks) override { seen_->hooks = std::move(hooks); }
  Next OnReadable() override {
    seen_->read_at = Clock::now().time_since_epoch().count();
    if (seen_->readable++ == 0 && seated_) Seat();
    return Next::kWait;
  }
  Next Serve(Seat) override { return Next::kClose; }
  bool MidRequest() const override { return false; }
  bool LingerOnClose() const override { return false; }
  bool Resident() const override { return resident_; }
  Next OnStop(bool) override {
    seen_->stopped = true;
    return Next::kHold;
  }

 private:
  void Seat() {
    std::function<void()> task = [seen = seen_] {
      seen->woken_at = Clock::now().time_since_epoch().count();
      seen->hooks.wake();
      std::this_thread::sleep_for(4 * kStallTick);
    };
    // The watch may not have begun yet: asked again until the seat takes it.
    if (!seen_->hooks.seat(task)) {
      seen_->readable = 0;
      seen_->hooks.wake();
    }
  }

  std::shared_ptr<Seen> seen_;
  bool resident_;
  bool seated_;
};

template <class Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  return done();
}

// Whether an epoll set of this process still holds the file `inode`.
bool InAnEpollSet(ino_t inode) {
  namespace fs = std::filesystem;
  for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(link.path(), error) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + link.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      std::size_t at = line.find(" ino:");
      if (line.rfind("tfd:", 0) == 0 && at != std::string::npos &&
          std::stoul(line.substr(at + 5), nullptr, 16) == inode) {
        return true;
      }
    }
  }
  return false;
}

ReactorOptions Limits(std::chrono::milliseconds header) {
  return ReactorOptions{.header_read_timeout = header, .idle_timeout = 10s};
}

// A connection closed while it waits for a readiness leaves the epoll set
// even though a copy of its socket lives on (a child spawned meanwhile
// holds one), so no event can name it once it is freed.
TEST(ReactorTest, ClosingRemovesTheRegistrationOfACopiedSocket) {
  WorkerPool pool;
  Reactor reactor(Limits(50ms), pool);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  int copy = ::dup(ends[0]);
  struct stat socket {};
  ASSERT_EQ(::fstat(copy, &socket), 0);
  auto seen = std::make_shared<Seen>();
  reactor.Add(ends[0], std::make_unique<StandIn>(seen, false, false));
  // Its header limit passes: the reactor closes it.
  ASSERT_TRUE(Eventually([&] { return seen->destroyed.load(); }));
  EXPECT_FALSE(InAnEpollSet(socket.st_ino));
  // What arrives now reports nothing.
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  std::this_thread::sleep_for(20ms);
  ::close(copy);
  ::close(ends[1]);
}

// A resident connection whose socket cannot be waited on is cut and stays
// until its release, as its handlers may still run.
TEST(ReactorTest, ARegistrationFailureLeavesAResidentConnectionToItsRelease) {
  WorkerPool pool;
  Reactor reactor(Limits(10s), pool);
  int file = ::open("/dev/null", O_RDWR | O_CLOEXEC);  // epoll refuses it
  ASSERT_GE(file, 0);
  auto seen = std::make_shared<Seen>();
  reactor.Add(file, std::make_unique<StandIn>(seen, true, false));
  ASSERT_TRUE(Eventually([&] { return seen->stopped || seen->destroyed; }));
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(seen->destroyed) << "destroyed before its release";
  EXPECT_TRUE(seen->stopped);
  seen->hooks.release();
  EXPECT_TRUE(Eventually([&] { return seen->destroyed.load(); }));
}

void Pause() { std::this_thread::sleep_for(20 * kStallTick); }

// A seated handler task wakes its connection, and the watch takes the loop
// over at the worst moment (while that thread is between the two steps of
// handing over): the new loop still serves the wake at once, not after its
// longest wait.
TEST(ReactorTest, AWakeFromTheSeatSurvivesTheWatchTakingOver) {
  WorkerPool pool;
  Reactor reactor(Limits(10s), pool);
  hand_pause.store(&Pause);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  auto seen = std::make_shared<Seen>();
  reactor.Add(ends[0], std::make_unique<StandIn>(seen, true, true));
  bool served = Eventually([&] { return seen->woken_at != 0 && seen->read_at > seen->woken_at; });
  hand_pause.store(nullptr);
  ASSERT_TRUE(served);
  auto late = Clock::duration(seen->read_at - seen->woken_at);
  EXPECT_LT(late, 20 * kStallTick + 300ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
  reactor.Close();
  ASSERT_TRUE(Eventually([&] { return seen->stopped.load(); }));
  seen->hooks.release();
  ::close(ends[1]);
}

// A connection whose request is read at its first readiness and whose
// reply's rest then waits for the socket (kSend). Each piece of that rest
// may read the disk: `disk` runs there (a slow disk keeps the thread).
class Sender final : public ReactorConnection {
 public:
  Sender(std::shared_ptr<Seen> seen, std::function<void()> disk)
      : seen_(std::move(seen)), disk_(std::move(disk)) {}
  ~Sender() override { seen_->destroyed = true; }

  Next OnReadable() override { return served_ ? Next::kWait : Next::kServe; }
  Next Serve(Seat) override {
    if (!served_) {
      served_ = true;
      return Next::kSend;  // the handler returned; the socket takes the rest
    }
    return Piece();
  }
  Next OnSendable() override { return Piece(); }
  bool MidRequest() const override { return false; }
  bool LingerOnClose() const override { return false; }

 private:
  Next Piece() {
    disk_();
    seen_->read_at = Clock::now().time_since_epoch().count();
    return Next::kClose;
  }

  std::shared_ptr<Seen> seen_;
  std::function<void()> disk_;
  bool served_ = false;
};

// The rest of a reply reads its file off the loop: while one reply waits on
// a slow disk, another connection is still read, served and sent at once.
TEST(ReactorTest, ASlowDiskDelaysOnlyTheReplyThatReadsFromIt) {
  WorkerPool pool;
  Reactor reactor(Limits(10s), pool);
  std::atomic<bool> reading{false};
  std::atomic<bool> fast_done{false};
  auto slow_disk = [&] {
    reading = true;
    for (auto end = Clock::now() + 3s; !fast_done && Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
  };
  int slow_ends[2], fast_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, slow_ends), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fast_ends), 0);
  auto slow = std::make_shared<Seen>();
  auto fast = std::make_shared<Seen>();
  ASSERT_EQ(::write(slow_ends[1], "x", 1), 1);
  reactor.Add(slow_ends[0], std::make_unique<Sender>(slow, slow_disk));
  ASSERT_TRUE(Eventually([&] { return reading.load(); }));
  auto start = Clock::now();
  ASSERT_EQ(::write(fast_ends[1], "x", 1), 1);
  reactor.Add(fast_ends[0], std::make_unique<Sender>(fast, [] {}));
  bool sent = Eventually([&] { return fast->read_at != 0; }, 5s);
  fast_done = true;
  ASSERT_TRUE(sent);
  auto took = Clock::duration(fast->read_at) - start.time_since_epoch();
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms behind the slow disk";
  EXPECT_TRUE(Eventually([&] { return slow->destroyed && fast->destroyed; }));
  ::close(slow_ends[1]);
  ::close(fast_ends[1]);
}

}  // namespace
}  // namespace platform::http::internal
