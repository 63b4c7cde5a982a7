// The server's connections between requests. One thread waits (epoll) on
// every connection that is idle between requests, still receiving its
// request header, or lingering after a closing reply; a connection holds a
// worker thread only while a request is served, so thousands of open
// connections cost descriptors and a little memory, not threads. The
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
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/http1_connection.h"
#include "platform/http/worker_pool.h"

namespace platform::http::internal {

// A connection as the reactor drives it (see Http1Connection's stepwise
// members, which PolledHttp1 forwards to).
class ReactorConnection {
 public:
  virtual ~ReactorConnection() = default;
  // Reactor thread: reads what arrived, without waiting.
  virtual Next OnReadable() = 0;
  // Worker thread: serves the request(s) whose header is in.
  virtual Next Serve() = 0;
  // Bytes of the next request have arrived (its header-read limit runs).
  virtual bool MidRequest() const = 0;
  // Closing should linger: stop sending, read input away, then close.
  virtual bool LingerOnClose() const = 0;
};

struct ReactorOptions {
  std::chrono::milliseconds header_read_timeout;
  std::chrono::milliseconds idle_timeout;
  // How long a closing connection reads input away so its last reply is
  // not lost to a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
  std::size_t worker_stack_size = 0;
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
  // Takes a socket whose connection runs whole on a worker (`serve` holds
  // the thread from start to end; TLS handshakes, long-lived sessions). The
  // descriptor closes after `serve` returns. Cut like any other.
  void AddBlocking(int fd, std::function<void()> serve);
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

 private:
  struct Entry;
  void Loop();
  void Arm(Entry* entry);
  void SetDeadline(Entry* entry, Clock::time_point deadline);
  void OnEvent(Entry* entry);
  void Dispatch(Entry* entry);
  void Linger(Entry* entry);
  void CloseEntry(Entry* entry);
  void Hand(Entry* entry, Next next);  // from workers and Add: to the reactor thread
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

// An HTTP/1.1 connection driven by the reactor; owns its transport.
template <class Transport>
class PolledHttp1 final : public ReactorConnection {
 public:
  template <class... TransportArgs>
  PolledHttp1(const Handler& handler, const ServerOptions& options, ConnectionInfo info,
              const std::atomic<bool>* stopping, TransportArgs&&... transport_args)
      : transport_(std::forward<TransportArgs>(transport_args)...),
        http_(transport_, handler, options, std::move(info), stopping) {}

  Next OnReadable() override { return http_.PollHeader(); }
  Next Serve() override { return http_.ServeReady(); }
  bool MidRequest() const override { return http_.MidRequest(); }
  bool LingerOnClose() const override { return http_.LingerOnClose(); }

 private:
  Transport transport_;
  Http1Connection<Transport> http_;
};

}  // namespace platform::http::internal
