/*
 * Opens or adopts a listening socket, hands out its connections and lets it go; it also finds
 * sockets that a service manager passed to the process. Accept polls the socket together with an
 * eventfd that Stop writes and no wait reads back, so one Stop wakes present and later waiters.
 * `released_` decides whether Release or the destructor closes the socket. `shared_` marks a
 * socket other processes may hold too, which Cut does not shut down and Release does not drain.
 */
#include "platform/http/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/http/server.h"

namespace platform::http {
namespace {

// The first descriptor of the socket-activation protocol.
constexpr int kFirstPassedFd = 3;

// Call it right after the failed call: a later one, even close, may overwrite errno.
std::error_code LastError() { return std::error_code(errno, std::system_category()); }

// A socket of `family` bound to `address`; with `shared`, SO_REUSEPORT.
int BindOne(const sockaddr* address, socklen_t length, int family, bool dual_stack, bool shared,
            std::error_code& error) {
  // Non-blocking, because Accept tries before it polls and Release drains until EAGAIN; a blocking
  // socket would hang both.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = LastError();
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Set both ways, since the default is a system setting. It must come before bind, and 0 lets the
  // "::" socket take IPv4 clients as well.
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, address, length) != 0) {
    error = LastError();
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens a listening socket on one resolved address; `prove_free`: fails
// where another listener holds the port.
int OpenOne(const sockaddr* address, socklen_t length, int family, bool dual_stack, bool prove_free,
            std::error_code& error) {
  if (prove_free) {
    // The socket itself is shared (a next process may take over from this
    // one), so a socket that shares nothing tries the port first.
    int probe = BindOne(address, length, family, dual_stack, false, error);
    if (probe < 0) return -1;
    ::close(probe);
  }
  int fd = BindOne(address, length, family, dual_stack, true, error);
  if (fd < 0) return -1;
  if (::listen(fd, SOMAXCONN) != 0) {
    error = LastError();
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns a listening descriptor, or -1 with `error` set. An empty host means every local address;
// any other is resolved and the first result that opens is used.
int OpenAddress(const ListenAddress& address, Binding binding, std::error_code& error) {
  // With port 0 the system picks a free port, so a probe would prove nothing about the one picked
  // later.
  const bool prove_free = binding == Binding::kExclusive && address.port != 0;
  if (address.host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(address.port);
    int fd =
        OpenOne(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, true, prove_free, error);
    // Only a host without usable IPv6 goes on to IPv4. Other errors, such as a port in use, are
    // final.
    if (fd >= 0 || (error != std::errc::address_family_not_supported &&
                    error != std::errc::address_not_available)) {
      return fd;
    }
    error.clear();
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(address.port);
    return OpenOne(reinterpret_cast<sockaddr*>(&any4), sizeof any4, AF_INET, false, prove_free,
                   error);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  std::string port = std::to_string(address.port);
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &results) != 0) {
    // getaddrinfo reports its own codes, not errno values, so each failure becomes this one error.
    error = std::make_error_code(std::errc::address_not_available);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = results; ai != nullptr && fd < 0; ai = ai->ai_next) {
    // Cleared each round: a success leaves no error behind, and a full failure reports the last
    // address tried.
    error.clear();
    fd = OpenOne(ai->ai_addr, ai->ai_addrlen, ai->ai_family, false, prove_free, error);
  }
  ::freeaddrinfo(results);
  return fd;
}

// Asks the kernel, so it gives the real port even after a bind to port 0. Returns -1 on failure or
// for a family other than IPv4 and IPv6.
int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return -1;
}

bool IsWildcard(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// Compares addresses without ports. An IPv4 address does not match its IPv4-mapped IPv6 form, as
// the families differ.
bool SameHost(const sockaddr_storage& bound, const sockaddr* other) {
  if (bound.ss_family != other->sa_family) return false;
  if (bound.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(other)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(other)->sin6_addr,
                     sizeof(in6_addr)) == 0;
}

// The whole text must be a number that fits: "3x", " 3", "+3" and an overflow give nullopt. "-1"
// passes, so callers check the range.
std::optional<long> ParseNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

ListenSocket::ListenSocket(int fd, bool shared) : fd_(fd), shared_(shared) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PCHECK(wake_fd_ >= 0) << "eventfd";
}

std::unique_ptr<ListenSocket> ListenSocket::Open(const ListenAddress& address, Binding binding,
                                                 std::error_code& error) {
  error.clear();
  int fd = OpenAddress(address, binding, error);
  if (fd < 0) return nullptr;
  // Not shared, although it has SO_REUSEPORT: each such socket has a queue of its own, which
  // Release may drain.
  return std::unique_ptr<ListenSocket>(new ListenSocket(fd, false));
}

std::unique_ptr<ListenSocket> ListenSocket::Adopt(int fd) {
  // Accept waits in poll: a passed socket that blocks must not hold the
  // accepting thread when another process took the connection first.
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK belongs to the open socket and so shows in every process that holds it; FD_CLOEXEC
  // affects this descriptor alone.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ListenSocket>(new ListenSocket(fd, true));
}

ListenSocket::~ListenSocket() {
  // After Release the number may already belong to another file, which a second close would hit.
  if (!released_.load()) ::close(fd_);
  ::close(wake_fd_);
}

int ListenSocket::Port() const { return BoundPort(fd_); }

// Blocks until a connection or Stop. A result of -1 with `error` clear means stopped; with `error`
// set, accept or poll failed. On Linux the returned socket does not inherit O_NONBLOCK.
int ListenSocket::Accept(sockaddr_storage& peer, std::error_code& error) {
  error.clear();
  for (;;) {
    if (stopped_.load()) return -1;
    socklen_t length = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int code = errno;
    if (code != EAGAIN && code != EWOULDBLOCK) {
      error = std::error_code(code, std::system_category());
      return -1;
    }
    // The poll results are not inspected: the loop checks the flag and tries accept again, which
    // also covers a connection that someone else took first.
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      error = LastError();
      return -1;
    }
  }
}

void ListenSocket::WaitStopped() {
  while (!stopped_.load()) {
    pollfd wait{wake_fd_, POLLIN, 0};
    ::poll(&wait, 1, -1);
  }
}

void ListenSocket::Stop() {
  // The flag goes first, so a waiter woken by the write finds it set.
  stopped_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void ListenSocket::Cut() {
  Stop();
  // shutdown acts on the socket, not the descriptor: a passed socket would
  // stop queueing for every process.
  if (!shared_) ::shutdown(fd_, SHUT_RDWR);
}

// Closes the socket once; later calls return 0. `take` becomes the owner of each descriptor it
// gets, and `limit` keeps a steady flow of new clients from prolonging the drain.
std::size_t ListenSocket::Release(
    const std::function<void(int fd, const sockaddr_storage& peer)>& take, std::size_t limit) {
  if (released_.exchange(true)) return 0;
  std::size_t taken = 0;
  if (!shared_) {
    // Each accepted connection is served; a connection still queued when
    // the socket closes would be reset (or moved by tcp_migrate_req).
    while (taken < limit) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // EAGAIN: the queue is empty; anything else: nothing to take
      }
      take(fd, peer);
      ++taken;
    }
  }
  ::close(fd_);
  return taken;
}

// Tells whether `fd` is bound to what `address` names. An empty host matches only a wildcard
// socket, a name matches through any address it resolves to, and port 0 matches no bound socket.
bool BoundTo(int fd, const ListenAddress& address) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
  if (BoundPort(fd) != address.port) return false;
  if (address.host.empty()) return IsWildcard(bound);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(address.host.c_str(), nullptr, &hints, &results) != 0) return false;
  bool same = false;
  for (addrinfo* ai = results; ai != nullptr && !same; ai = ai->ai_next) {
    same = SameHost(bound, ai->ai_addr);
  }
  ::freeaddrinfo(results);
  return same;
}

std::vector<PassedSocket> ParsePassedSockets(const char* listen_pid, const char* listen_fds,
                                             const char* listen_fdnames, pid_t self) {
  auto pid = ParseNumber(listen_pid);
  auto count = ParseNumber(listen_fds);
  // The variables may be inherited from a parent they were meant for, so the pid must be this
  // process's own.
  if (!pid || !count || *pid != self || *count <= 0 || *count > 1024) return {};
  std::vector<std::string> names;
  if (listen_fdnames != nullptr) {
    std::string_view rest = listen_fdnames;
    for (;;) {
      std::size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<PassedSocket> sockets;
  for (long i = 0; i < *count; ++i) {
    // Names go by position: "web:admin" with a count of 3 gives 3 "web", 4 "admin" and 5 an empty
    // name. Surplus names are ignored.
    std::string name =
        static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)] : "";
    sockets.push_back(PassedSocket{kFirstPassedFd + static_cast<int>(i), std::move(name)});
  }
  return sockets;
}

PassedSockets::PassedSockets(std::vector<PassedSocket> sockets) : sockets_(std::move(sockets)) {}

PassedSockets& PassedSockets::Process() {
  // Runs once and is never destroyed, so it stays usable during exit. The variables are removed
  // after reading so that child processes do not see them; as unsetenv must not race with getenv,
  // the first call belongs before other threads start.
  static PassedSockets* const process = [] {
    auto sockets = ParsePassedSockets(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                      std::getenv("LISTEN_FDNAMES"), ::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    for (const PassedSocket& socket : sockets) ::fcntl(socket.fd, F_SETFD, FD_CLOEXEC);
    return new PassedSockets(std::move(sockets));
  }();
  return *process;
}

// Hands a fitting socket to the caller, who then owns it, and removes it from the list so that it
// is not given out twice. `elsewhere`, if given, becomes true when nothing fits but a socket of
// that name exists.
int PassedSockets::Take(std::string_view name, const ListenAddress& address, bool* elsewhere) {
  std::lock_guard lock(mutex_);
  auto fits = [&](const PassedSocket& socket) {
    int listening = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN rules out sockets that do not listen; a descriptor that is no socket fails the
    // call.
    return ::getsockopt(socket.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
           listening != 0 && BoundTo(socket.fd, address);
  };
  auto best = sockets_.end();
  bool named_elsewhere = false;
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    bool named = !name.empty() && it->name == name;
    if (!fits(*it)) {
      named_elsewhere = named_elsewhere || named;
      continue;
    }
    // The first fit holds until a fit with the right name replaces it, so the name is a preference
    // and not a condition.
    if (best == sockets_.end() || named) best = it;
  }
  if (elsewhere != nullptr) *elsewhere = best == sockets_.end() && named_elsewhere;
  if (best == sockets_.end()) return -1;
  int fd = best->fd;
  sockets_.erase(best);
  return fd;
}

// Returns a copy taken under the lock; a later Take may still hand out a descriptor listed in it.
std::vector<PassedSocket> PassedSockets::Untaken() const {
  std::lock_guard lock(mutex_);
  return sockets_;
}

}  // namespace platform::http
