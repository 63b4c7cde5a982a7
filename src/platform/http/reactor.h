// The server's connections between requests. One thread waits (epoll) on
// every connection that is idle between requests, still receiving its
// request header or its TLS handshake, sending the end of a file reply
// whose handler returned (kSend), or lingering after a closing reply, and
// does the frame I/O of HTTP/2 sessions; a connection holds a worker
// thread only while a request is served, so thousands of open connections
// cost descriptors and a little memory, not threads. Workers come from a
// bounded pool (worker_pool.h): a request that finds it full is refused
// (503 on HTTP/1.1, REFUSED_STREAM on HTTP/2), never given a new thread. The
// reactor also owns every connection's descriptor: it closes them, counts
// them process-wide, and cuts them when the server stops. Internal to the
// server implementation.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/http1_connection.h"
#include "platform/http/worker_pool.h"

namespace platform::http::internal {

// What the reactor gives a connection that stays in it while its requests
// run (see ReactorConnection::Resident).
struct ReactorHooks {
  // Any thread: asks the reactor thread to call OnReadable soon (a handler
  // queued output or read input). Valid until the connection is released.
  std::function<void()> wake;
  // Any thread, once: the connection has ended and no handler of it runs;
  // the reactor closes and destroys it. Nothing of the connection may be
  // touched by the caller afterwards.
  std::function<void()> release;
  // The pool that runs the connection's handlers; refusals are the
  // connection's to answer.
  WorkerPool* pool = nullptr;
};

// A connection as the reactor drives it (see Http1Connection's stepwise
// members, which PolledHttp1 forwards to).
class ReactorConnection {
 public:
  virtual ~ReactorConnection() = default;
  // Reactor thread: reads what arrived, without waiting. A resident
  // connection does all its socket work here (it was readable, writable,
  // woken, or its deadline passed) and answers kWait or kHold.
  virtual Next OnReadable() = 0;
  // Worker thread: serves the request(s) whose header is in.
  virtual Next Serve() = 0;
  // Bytes of the next request have arrived (its header-read limit runs).
  virtual bool MidRequest() const = 0;
  // Closing should linger: stop sending, read input away, then close.
  virtual bool LingerOnClose() const = 0;
  // Reactor thread: every worker is busy and the wait queue is full. The
  // connection sends a short refusal without waiting; it then closes.
  virtual void RefuseBusy() {}
  // Reactor thread, before waiting: what to wait for.
  virtual bool WantsReadable() const { return true; }
  virtual bool WantsWritable() const { return false; }
  // The connection's own time limit for this wait, instead of the reactor's
  // header and idle limits. What passing it means: see Resident.
  virtual std::optional<Clock::time_point> Deadline() const { return std::nullopt; }
  // A resident connection stays in the reactor while its requests run on
  // the pool (HTTP/2): passing its Deadline calls OnReadable instead of
  // closing it, and it closes only through ReactorHooks::release.
  virtual bool Resident() const { return false; }
  // Reactor thread, as the server stops: a resident connection finishes
  // what runs (`cut`: ends at once) and answers kWait or kHold.
  virtual Next OnStop(bool /*cut*/) { return Next::kClose; }
  // Called once when the reactor takes the connection.
  virtual void Attach(ReactorHooks /*hooks*/) {}
  // Reactor thread, after Serve (or this) said kSend: the socket is ready
  // (see SendWantsRead) for more of the reply; kSend while bytes remain,
  // then what follows the reply (kWait, kServe or kClose).
  virtual Next OnSendable() { return Next::kClose; }
  // While sending: the transport waits to read (TLS), not to write.
  virtual bool SendWantsRead() const { return false; }
};

struct ReactorOptions {
  std::chrono::milliseconds header_read_timeout;
  std::chrono::milliseconds idle_timeout;
  // Longest wait for a reply's client to take more bytes (see kSend).
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(5)};
  // How long a closing connection reads input away so its last reply is
  // not lost to a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
  // The pool serving the requests (threads, queue, stack size).
  WorkerPoolOptions workers;
};

// Open connections of every reactor in the process.
std::size_t ProcessConnections();

class Reactor {
 public:
  explicit Reactor(ReactorOptions options);  // starts the reactor thread
  // Cuts every connection, waits for all to close, stops the thread.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Takes an accepted socket and its connection, and waits for its first
  // request header (the header-read limit counts from now).
  void Add(int fd, std::unique_ptr<ReactorConnection> connection);
  // Sends `reply` on a socket that will not be served (too many
  // connections) and closes it, lingering briefly so the peer can read it.
  void Refuse(int fd, std::string_view reply);

  // Orderly stop: no further request is read; idle connections close now;
  // requests in progress have `grace` to finish, their replies saying the
  // connection closes; then every connection left is cut. Returns whether
  // all finished within `grace`. Waits until every connection has closed.
  bool Shutdown(std::chrono::milliseconds grace);
  // Cuts every connection now (requests in progress see their socket fail)
  // without waiting. Safe from any thread.
  void Close();

  // The flag connections read to make their reply in progress the last.
  const std::atomic<bool>& stopping() const { return stopping_; }
  WorkerPool& pool() { return pool_; }

 private:
  struct Entry;
  void Loop();
  void Arm(Entry* entry);
  void SetDeadline(Entry* entry, Clock::time_point deadline);
  void OnEvent(Entry* entry);
  void Dispatch(Entry* entry);
  void Linger(Entry* entry);
  void CloseEntry(Entry* entry);
  void Apply(Entry* entry, Next next);  // after OnReadable or OnStop
  void Sent(Entry* entry, Next next);   // after Serve or OnSendable
  void Rest(Entry* entry);              // waits for the next request
  void Hand(Entry* entry, Next next);   // from workers and Add: to the reactor thread
  void Wake();
  void WaitClosed(std::unique_lock<std::mutex>& lock);

  const ReactorOptions options_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable closed_;
  std::unordered_set<Entry*> entries_;           // every open connection
  std::vector<std::pair<Entry*, Next>> handed_;  // waiting for the reactor thread
  bool cutting_ = false;
  bool exit_ = false;

  // Reactor thread only.
  std::multimap<Clock::time_point, Entry*> timers_;
  bool stop_seen_ = false;

  WorkerPool pool_;
  std::thread thread_;
};

// A plain HTTP/1.1 connection driven by the reactor; owns its transport
// and counts itself under the stats' open_http1.
template <class Transport>
class PolledHttp1 final : public ReactorConnection {
 public:
  template <class... TransportArgs>
  PolledHttp1(const Handler& handler, const ServerOptions& options, ConnectionInfo info,
              const std::atomic<bool>* stopping, TransportArgs&&... transport_args)
      : stats_(options.stats.get()),
        transport_(std::forward<TransportArgs>(transport_args)...),
        http_(transport_, handler, options, std::move(info), stopping) {
    if (stats_) stats_->open_http1.fetch_add(1, std::memory_order_relaxed);
  }
  ~PolledHttp1() override {
    if (stats_) stats_->open_http1.fetch_sub(1, std::memory_order_relaxed);
  }
  PolledHttp1(const PolledHttp1&) = delete;
  PolledHttp1& operator=(const PolledHttp1&) = delete;

  Next OnReadable() override { return http_.PollHeader(); }
  Next Serve() override { return http_.ServeReady(); }
  bool MidRequest() const override { return http_.MidRequest(); }
  bool LingerOnClose() const override { return http_.LingerOnClose(); }
  void RefuseBusy() override { http_.RefuseBusy(); }
  void Attach(ReactorHooks hooks) override { http_.WatchWaiting(&hooks.pool->waiting()); }
  Next OnSendable() override { return http_.ContinueTransfer(); }
  bool SendWantsRead() const override { return http_.TransferWantsRead(); }

 private:
  ConnectionStats* stats_;
  Transport transport_;
  Http1Connection<Transport> http_;
};

}  // namespace platform::http::internal
