// Listening sockets that outlive the process serving them, so a restart
// loses no connection.
//
// Two ways hand a port from one process to the next:
// - A service manager (systemd socket activation) holds the socket and
//   passes it to each process it starts (LISTEN_PID, LISTEN_FDS and
//   LISTEN_FDNAMES in the environment, descriptors from 3 on). The queue of
//   connections belongs to the socket, not the process: a process that
//   stops closes its descriptor only, and what is queued waits for the next.
// - A process that binds the port itself does so with SO_REUSEPORT, so a
//   second process started by hand to take over (Binding::kTakeOver) binds
//   the same port while the first still serves. The kernel spreads new
//   connections over both; when the first stops, it accepts what is queued
//   for it and then closes, and with net.ipv4.tcp_migrate_req=1 the kernel
//   moves whatever reaches its queue after that to the other socket of the
//   port instead of resetting it. Without that choice the port must be
//   free: a second server started on it by mistake fails with "address in
//   use" rather than silently taking half of the first one's connections.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::http {

struct ListenAddress;
enum class Binding;  // server.h

// One listening socket of a server process. Owns this process's descriptor
// of it and closes it when destroyed.
class ListenSocket {
 public:
  // Binds and listens on `address` (SO_REUSEPORT, so that a next process
  // can take over; `binding` as above); port 0 picks a free port. An empty
  // host means every interface: one dual-stack socket, or IPv4 alone where
  // IPv6 is missing.
  static std::unique_ptr<ListenSocket> Open(const ListenAddress& address, Binding binding,
                                            std::error_code& error);
  // Takes a listening socket a service manager passed: stopping closes only
  // this process's descriptor, never shuts the socket down.
  static std::unique_ptr<ListenSocket> Adopt(int fd);

  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // The bound port.
  int Port() const;
  bool Shared() const { return shared_; }

  // Waits for the next connection and accepts it (close-on-exec). Returns
  // its descriptor and the peer; -1 with `error` set when accepting failed,
  // -1 with no error once Stop was called. One thread at a time.
  int Accept(sockaddr_storage& peer, std::error_code& error);
  // Makes Accept (and WaitStopped) return without a connection, now and
  // from then on. Any thread.
  void Stop();
  // The socket (non-blocking), for callers that accept on their own, such
  // as the server's reactors; until Release.
  int Native() const { return fd_; }
  // Waits until Stop is called.
  void WaitStopped();
  // Cuts: new connections are refused at once (a socket of this process
  // only; a passed socket keeps queueing for the next process). Implies
  // Stop. Any thread.
  void Cut();
  // After Stop, once no thread is in Accept: gives up the socket without
  // resetting a queued connection. A socket of this process first accepts
  // what is queued (at most `limit` connections) and hands each to `take`;
  // a passed socket leaves its queue to the next process. Then closes this
  // process's descriptor. Returns the number handed to `take`.
  std::size_t Release(const std::function<void(int fd, const sockaddr_storage& peer)>& take,
                      std::size_t limit);

 private:
  ListenSocket(int fd, bool shared);

  const int fd_;
  const bool shared_;
  int wake_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> released_{false};
};

// A socket passed by the service manager and the name it carries (the
// unit's FileDescriptorName, or the socket unit's name).
struct PassedSocket {
  int fd = -1;
  std::string name;
};

// Reads the socket-activation variables. They apply only when listen_pid
// names `self`; descriptors are numbered from 3; names, separated by ':',
// are optional. Any malformed value: no sockets.
std::vector<PassedSocket> ParsePassedSockets(const char* listen_pid, const char* listen_fds,
                                             const char* listen_fdnames, pid_t self);

// The sockets a process was started with, each taken by at most one
// listener. Thread-safe.
class PassedSockets {
 public:
  explicit PassedSockets(std::vector<PassedSocket> sockets);
  // The process's own: read from the environment on first use, which then
  // loses the variables (children never mistake them for theirs), with
  // every descriptor made close-on-exec.
  static PassedSockets& Process();

  // Takes the socket for a listener on `address`: a listening stream
  // socket bound to exactly that address, the one named `name` first when
  // several are. -1 when there is none; then `elsewhere`, when given, tells
  // whether a socket named `name` exists but is bound to another address
  // (a unit that disagrees with the configuration; it is left alone).
  // Ownership passes to the caller.
  int Take(std::string_view name, const ListenAddress& address, bool* elsewhere = nullptr);
  // The sockets nobody took, for a warning.
  std::vector<PassedSocket> Untaken() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PassedSocket> sockets_;
};

// Whether the listening socket `fd` is bound to `address` (an empty host:
// the wildcard address of either family).
bool BoundTo(int fd, const ListenAddress& address);

}  // namespace platform::http
