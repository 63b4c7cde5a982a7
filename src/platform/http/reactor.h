// The server's connections between requests. One thread waits (epoll) on
// every connection that is idle between requests, still receiving its
// request header or its TLS handshake, sending the end of a file reply
// whose handler returned (kSend), or lingering after a closing reply, and
// does the frame I/O of HTTP/2 sessions; a connection holds a worker
// thread only while a request is served, so thousands of open connections
// cost descriptors and a little memory, not threads. Workers come from a
// bounded pool (worker_pool.h), never a new thread per request. An HTTP/1.1
// request that finds the pool full waits in the reactor, without a thread,
// for up to kWorkerWait, oldest first, and is then refused (503); an HTTP/2
// stream is refused at once (REFUSED_STREAM: its client may retry it). The
// reactor also owns every connection's descriptor: it closes them, counts
// them process-wide, and cuts them when the server stops. Internal to the
// server implementation.
//
// Seats. Handing each request to a worker and back costs two thread
// switches, more than a small request itself. So the reactor serves the
// HTTP/1.1 requests it has read, and the handlers of the HTTP/2 streams it
// has read, on its own thread, one after another, while a second thread,
// the watch, checks every kStallTick that the same request is not still
// running. One that is (a handler waiting on a slow
// disk or a client's body) keeps the thread it runs on, which leaves the
// reactor: the watch takes over the loop, and the thread that was the
// reactor finishes its request as a worker would, hands the connection
// back and becomes the watch. Without a watch (while such a request runs)
// or with the pool full, requests go to workers as before. The two threads
// swap roles, so the reactor always costs exactly two.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/clock.h"
#include "platform/http/loop_owned.h"
#include "platform/http/reactor_connection.h"
#include "platform/http/worker_pool.h"

namespace platform::http::internal {

// What happens to a connection and what the reactor does then
// (reactor_transitions.h).
enum class ConnEvent : std::uint8_t;
enum class Action : std::uint8_t;

// How long the watch lets one request hold the reactor's thread.
inline constexpr std::chrono::milliseconds kStallTick{2};

// How long an HTTP/1.1 request whose header is in waits in the reactor for
// a place in the worker pool before it is refused: a burst of requests
// (a thousand clients connecting at once) is served rather than refused.
inline constexpr std::chrono::milliseconds kWorkerWait{1000};

struct ReactorOptions {
  std::chrono::milliseconds header_read_timeout;
  std::chrono::milliseconds idle_timeout;
  // Longest wait for a reply's client to take more bytes (see kSend).
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(5)};
  // How long a closing connection reads input away so its last reply is
  // not lost to a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
};

// Open connections of every reactor in the process.
std::size_t ProcessConnections();

class Reactor {
 public:
  // Starts the reactor and watch threads. `pool` serves the requests that
  // leave the reactor; it outlives the reactor and may serve others too.
  Reactor(ReactorOptions options, WorkerPool& pool);
  // Cuts every connection, waits for all to close, stops the threads.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Takes an accepted socket and its connection, and waits for its first
  // request header (the header-read limit counts from now).
  void Add(int fd, std::unique_ptr<ReactorConnection> connection);
  // Sends `reply` on a socket that will not be served (too many
  // connections) and closes it, lingering briefly so the peer can read it.
  void Refuse(int fd, std::string_view reply);

  // Accepting. The reactor accepts connections from the listening socket
  // `fd` (non-blocking, not owned) on its own thread between the events of
  // its connections, so a new connection crosses no thread before its
  // first read; several reactors share one socket and the kernel wakes one
  // of them per connection. `accepted` runs on the reactor's thread for
  // each connection (it adds it to this reactor or refuses it). Out of
  // descriptors, it still accepts with a spare descriptor kept for it,
  // sends `refusal` without waiting and closes the connection, so clients
  // see the cap's reply rather than a queue that stops moving; out of
  // memory (or with the spare gone) it pauses accepting for a moment. Any
  // other failure ends its listening and is passed to `failed`, once.
  using Accepted = std::function<void(Reactor& reactor, int fd, const sockaddr_storage& peer)>;
  void Listen(int fd, Accepted accepted, std::function<void(std::error_code)> failed,
              std::string_view refusal = {});
  // Any thread: stops accepting. Once it returns no accept runs or will,
  // and the socket may be closed or handed on.
  void Unlisten();

  // Orderly stop: no further request is read; idle connections close now;
  // requests in progress have until `deadline` to finish, their replies
  // saying the connection closes; then every connection left is cut.
  // Returns whether all finished in time. Waits until every connection has
  // closed. Stop alone begins it without waiting, for several reactors at
  // once.
  void Stop();
  bool Shutdown(Clock::time_point deadline);
  // Cuts every connection now (requests in progress see their socket fail)
  // without waiting. Safe from any thread.
  void Close();

  // The flag connections read to make their reply in progress the last.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Any thread: this reactor's open connections (see Server's balancing).
  std::size_t Connections() const { return open_.load(std::memory_order_relaxed); }
  WorkerPool& pool() { return pool_; }

 private:
  struct Entry;
  // A thread of the reactor: alternates between the loop and the watch.
  void Run(bool loop_first);
  // The loop; true when it passed to the watch's thread (this one served a
  // request that stalled), false when the reactor ends.
  bool Loop();
  // The watch; true when it took over the loop, false when the reactor ends.
  bool Watch();
  // Serves the requests queued for the reactor's seat; false when the loop
  // passed to the watch meanwhile (see Loop). `cutting` as this turn of the
  // loop saw it.
  bool ServeSeated(bool cutting);
  // The watch, having taken over the loop: hands the rest of the old
  // thread's seated turn to the loop (requests) or the pool (tasks).
  void TakeOverBatch();
  struct Seated;
  // A seated request or task that the reactor's thread will not serve: the
  // request goes back to the loop, the task to the pool; false when the
  // pool refuses the task (it is left to the caller).
  bool HandOn(Seated& item);
  // See ReactorHooks::seat.
  bool Seat(std::function<void()>& task);
  // What happens to a connection (see reactor_transitions.h): looks its
  // step up and performs it. `cutting` as this turn of the loop saw it,
  // when it knows.
  void Handle(Entry* entry, ConnEvent event, std::optional<bool> cutting = std::nullopt);
  void Perform(Entry* entry, Action action, std::optional<bool> cutting);
  // Whether the server cuts its connections: as the turn saw it, or read
  // now (and kept in `cutting`).
  bool Cutting(std::optional<bool>& cutting);
  // Any thread: to the loop, which handles `event` for the entry.
  void Hand(Entry* entry, ConnEvent event);
  // Registers the socket for what the connection waits for.
  void Arm(Entry* entry);
  void ArmFailed(Entry* entry);
  void SetDeadline(Entry* entry, Clock::time_point deadline);
  void WaitUntil(Entry* entry, Clock::time_point deadline);  // SetDeadline, then Arm
  void Untime(Entry* entry);
  // Hands waiting requests to the pool while it takes them; refuses those
  // that waited too long, and closes all of them when `cutting`.
  void DrainBacklog(bool cutting);
  // Seats a request whose header is in, or posts it to the pool; false when
  // neither takes it now.
  bool Place(Entry* entry);
  void Linger(Entry* entry);
  void ReadAway(Entry* entry);  // a lingering connection's input
  // `reset`: the connection ends with a reset (see ResetOnClose).
  void CloseEntry(Entry* entry, bool reset = false);
  void Wake();
  void Accept();        // the listening socket is readable
  void ResumeAccept();  // after a pause (see Listen)
  void WaitClosed(std::unique_lock<std::mutex>& lock);

  // Each member by its owner. Fixed at construction:
  const ReactorOptions options_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  WorkerPool& pool_;

  // The thread that runs the loop, whichever it is now (see loop_owned.h;
  // every access checked in debug builds), as are the fields of Entry::Loop.
  // Read requests (entry) and handler tasks (task) for the reactor's seat.
  struct Seated {
    Entry* entry = nullptr;
    std::function<void()> task;
  };
  struct LoopState {
    std::multimap<Clock::time_point, Entry*> timers;
    bool stop_seen = false;
    std::vector<Seated> seated;
    // Waiting connections with input that no readiness announces (see
    // ReactorConnection::InputDrained).
    std::vector<Entry*> unannounced;
    // Requests waiting for a place in the pool, oldest first, with the
    // time they are refused at (see kWorkerWait).
    std::deque<std::pair<Entry*, Clock::time_point>> backlog;
    // Accepting paused until then (see Listen).
    std::optional<Clock::time_point> listen_paused;
  };
  LoopOwned<LoopState> loop_{this};

  // Any thread, under mutex_: the open connections, what is handed to the
  // loop, and the end.
  std::mutex mutex_;
  std::condition_variable closed_;
  std::unordered_set<Entry*> entries_;                // every open connection
  std::vector<std::pair<Entry*, ConnEvent>> handed_;  // waiting for the loop
  bool cutting_ = false;
  bool exit_ = false;

  // Any thread, atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};  // see Connections
  // Handed by the loop's own thread without a wake-up (see Hand).
  std::atomic<bool> handed_unwoken_{false};
  // Odd while the reactor's thread serves a request; the watch moves it on
  // to take over the loop from a request that stays.
  std::atomic<std::uint64_t> seat_turn_{0};
  std::atomic<bool> watching_{false};      // a watch runs
  std::atomic<bool> watch_asleep_{false};  // no request seen for a while

  // The loop's thread and the watch, under batch_mutex_: the seated turn
  // in progress, from batch_next_ on still to be served; the watch takes
  // it over with the loop.
  std::mutex batch_mutex_;
  std::vector<Seated> batch_;
  std::size_t batch_next_ = 0;

  // The watch and whoever wakes or ends it, under watch_mutex_.
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_exit_ = false;

  // Any thread, under listen_mutex_ (see Listen). The loop accepts under
  // the lock, so Unlisten can be sure no accept is in flight.
  std::mutex listen_mutex_;
  int listen_fd_ = -1;
  Accepted accepted_;
  std::function<void(std::error_code)> listen_failed_;
  std::string refusal_;

  // Started last: they use every member above.
  std::thread threads_[2];
};

}  // namespace platform::http::internal
