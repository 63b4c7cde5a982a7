#include "platform/http/server.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/http1_connection.h"
#include "platform/http/reactor.h"
#include "platform/http/socket_transport.h"
#include "platform/http/tls_connection.h"

namespace platform::http {

std::optional<ListenAddress> ParseListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace {

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

std::string FormatPeer(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::string port = std::to_string(ntohs(v6.sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // Dual-stack listeners see IPv4 peers as mapped addresses; show them plain.
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + port;
}

// Opens a listening socket on one resolved address.
int OpenListener(const sockaddr* address, socklen_t length, int family, bool dual_stack,
                 std::error_code& error) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = LastError();
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = LastError();
    ::close(fd);
    return -1;
  }
  return fd;
}

// Worker threads need little stack: request state lives on the heap, and
// large buffers are allocated. Sanitizer builds keep the default, as their
// instrumentation multiplies stack use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackSize = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kWorkerStackSize = 0;
#else
constexpr std::size_t kWorkerStackSize = 1 << 20;
#endif
#else
constexpr std::size_t kWorkerStackSize = 1 << 20;
#endif

constexpr std::string_view kOverCapacityReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
// Refused connections read away their request for a moment before closing;
// beyond this many at once they close at once.
constexpr std::size_t kMaxRefusing = 64;

}  // namespace

std::size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1 << 20;
  }
  // Handlers open store files, log files and archives while they serve.
  std::size_t total = limit.rlim_cur;
  std::size_t reserve = std::max<std::size_t>(128, total / 8);
  return total > 2 * reserve ? total - reserve : total / 2;
}

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::size_t max_connections = 0;
  std::atomic<int> listen_fd{-1};
  int port = 0;
  std::atomic<bool> closing{false};
  std::unique_ptr<internal::Reactor> reactor;

  // Serves an accepted connection: every kind of connection starts here.
  // The reactor owns `fd` from here on and closes it.
  void ServeAccepted(int fd, std::string remote_addr) {
    std::size_t open = internal::ProcessConnections();
    if (open >= max_connections) {
      LOG_EVERY_N(WARNING, 1000) << "too many open connections (" << open << "); refusing "
                                 << remote_addr;
      if (options.stats) options.stats->refused_at_cap.fetch_add(1, std::memory_order_relaxed);
      if (open >= max_connections + kMaxRefusing) {
        ::send(fd, kOverCapacityReply.data(), kOverCapacityReply.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
      } else {
        reactor->Refuse(fd, kOverCapacityReply);
      }
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.tls) {
      reactor->Add(fd,
                   std::make_unique<internal::PolledTls>(fd, std::move(remote_addr), *options.tls,
                                                         handler, options, &reactor->stopping()));
      return;
    }
    internal::ConnectionInfo info{std::move(remote_addr), false, {}};
    reactor->Add(fd, std::make_unique<internal::PolledHttp1<internal::SocketTransport>>(
                         handler, options, std::move(info), &reactor->stopping(), fd,
                         options.stall_timeout, options.stats.get()));
  }
};

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  // sendfile(2) has no MSG_NOSIGNAL: without this a client that goes away
  // mid-download would end the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  state_->handler = std::move(handler);
  state_->options = options;
  state_->max_connections =
      options.max_connections > 0 ? options.max_connections : DefaultMaxConnections();
  state_->reactor = std::make_unique<internal::Reactor>(internal::ReactorOptions{
      .header_read_timeout = options.header_read_timeout,
      .idle_timeout = options.idle_timeout,
      .workers =
          internal::WorkerPoolOptions{
              .max_threads = options.max_workers,
              .max_queued = options.max_queued_requests,
              .stack_size = kWorkerStackSize,
          },
  });
}

Server::~Server() {
  Close();
  state_->reactor.reset();  // waits for every connection to close
  int fd = state_->listen_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::error_code Server::Listen(std::string_view address) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return std::make_error_code(std::errc::invalid_argument);
  std::error_code error;
  int fd = -1;
  if (parsed->host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone without IPv6.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(parsed->port);
    fd = OpenListener(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, true, error);
    if (fd < 0 && (error == std::errc::address_family_not_supported ||
                   error == std::errc::address_not_available)) {
      error.clear();
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(parsed->port);
      fd = OpenListener(reinterpret_cast<sockaddr*>(&any4), sizeof any4, AF_INET, false, error);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* results = nullptr;
    std::string port = std::to_string(parsed->port);
    int rc = ::getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &results);
    if (rc != 0) return std::make_error_code(std::errc::address_not_available);
    for (addrinfo* ai = results; ai != nullptr && fd < 0; ai = ai->ai_next) {
      error.clear();
      fd = OpenListener(ai->ai_addr, ai->ai_addrlen, ai->ai_family, false, error);
    }
    ::freeaddrinfo(results);
  }
  if (fd < 0) return error;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  state_->port = bound.ss_family == AF_INET
                     ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                     : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  int old = state_->listen_fd.exchange(fd);
  if (old >= 0) ::close(old);
  return {};
}

int Server::Port() const { return state_->port; }

std::error_code Server::Serve() {
  int listen_fd = state_->listen_fd.load();
  if (listen_fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (state_->closing.load()) {
      if (fd >= 0) ::close(fd);
      return {};
    }
    if (fd < 0) {
      int code = errno;
      if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning.
        LOG(WARNING) << "accept: " << std::strerror(code) << "; retrying";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return std::error_code(code, std::system_category());
    }
    state_->ServeAccepted(fd, FormatPeer(peer));
  }
}

void Server::Close() {
  state_->closing.store(true);
  int fd = state_->listen_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a blocked accept
  state_->reactor->Close();
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  state_->closing.store(true);
  int fd = state_->listen_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return state_->reactor->Shutdown(grace);
}

}  // namespace platform::http
