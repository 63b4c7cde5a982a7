#include "platform/http/server.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/listen_socket.h"
#include "platform/http/polled_http1.h"
#include "platform/http/reactor.h"
#include "platform/http/resource_budget.h"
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

// Connections a reactor may hold beyond the least busy one before new ones
// it accepts go to that one (see State::Balanced).
constexpr std::size_t kBalanceSlack = 2;

}  // namespace

std::size_t DefaultMaxConnections() { return ResourceBudget::Process().Admitted(); }

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::size_t max_connections = 0;
  // Set by Listen or Adopt before Serve runs.
  std::unique_ptr<ListenSocket> listener;
  int port = 0;
  std::atomic<bool> closing{false};
  // Whether Serve is in its accept loop: Shutdown hands the listener's
  // queue over only once it has left.
  std::mutex serve_mutex;
  std::condition_variable serve_done;
  bool serving = false;
  std::error_code accept_error;  // what ended accepting, under serve_mutex
  // Declared before the reactors, which post to it: it outlives them.
  std::unique_ptr<internal::WorkerPool> pool;
  // One per core; new connections go to each in turn.
  // Each accepts from the listening socket (see Reactor::Listen).
  std::vector<std::unique_ptr<internal::Reactor>> reactors;
  std::atomic<std::size_t> next_reactor{0};  // for the connections Release hands over

  // The reactor that serves a connection `on` accepted: `on` itself, so the
  // connection's first read crosses no thread, unless it holds more than
  // kBalanceSlack connections beyond the least busy reactor, which then
  // takes it. Every reactor waits on the one listening socket and the kernel
  // wakes the first that waits, so without this a burst of connections
  // (64 clients connecting at once) lands on one or two reactors and the
  // others' cores stay idle.
  internal::Reactor* Balanced(internal::Reactor& on) {
    std::size_t here = on.Connections();
    internal::Reactor* least = &on;
    std::size_t fewest = here;
    for (auto& reactor : reactors) {
      std::size_t open = reactor->Connections();
      if (open < fewest) {
        fewest = open;
        least = reactor.get();
      }
    }
    return here > fewest + kBalanceSlack ? least : &on;
  }

  // Serves an accepted connection: every kind of connection starts here.
  // `reactor` owns `fd` from here on and closes it.
  void ServeAccepted(internal::Reactor& on, int fd, std::string remote_addr) {
    internal::Reactor* reactor = Balanced(on);
    // The cap counts connections; the budget counts their descriptors and
    // those their replies hold.
    std::size_t open = internal::ProcessConnections();
    const ResourceBudget& budget = ResourceBudget::Process();
    if (open >= max_connections || budget.DescriptorsSpent()) {
      LOG_EVERY_N(WARNING, 1000) << "too many open connections (" << open << ", "
                                 << budget.DescriptorsInUse() << " descriptors of "
                                 << budget.Admitted() << "); refusing " << remote_addr;
      if (options.stats) options.stats->refused_at_cap.fetch_add(1, std::memory_order_relaxed);
      if (open >= max_connections + kMaxRefusing || budget.RefusalsSpent()) {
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
  state_->pool = std::make_unique<internal::WorkerPool>(internal::WorkerPoolOptions{
      .max_threads = options.max_workers,
      .max_queued = options.max_queued_requests,
      .stack_size = kWorkerStackSize,
      .max_aside = options.max_workers_aside,
  });
  std::size_t reactors = options.reactors > 0
                             ? options.reactors
                             : std::clamp<std::size_t>(internal::UsableCores(), 1, 8);
  for (std::size_t i = 0; i < reactors; ++i) {
    state_->reactors.push_back(std::make_unique<internal::Reactor>(
        internal::ReactorOptions{
            .header_read_timeout = options.header_read_timeout,
            .idle_timeout = options.idle_timeout,
            .stall_timeout = options.stall_timeout,
        },
        *state_->pool));
  }
}

Server::~Server() {
  Close();
  state_->reactors.clear();  // waits for every connection to close
  state_->pool.reset();
  state_->listener.reset();
}

std::error_code Server::Listen(std::string_view address, Binding binding) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return std::make_error_code(std::errc::invalid_argument);
  std::error_code error;
  std::unique_ptr<ListenSocket> listener = ListenSocket::Open(*parsed, binding, error);
  if (!listener) return error;
  state_->port = listener->Port();
  state_->listener = std::move(listener);
  return {};
}

void Server::Adopt(int fd) {
  state_->listener = ListenSocket::Adopt(fd);
  state_->port = state_->listener->Port();
}

int Server::Port() const { return state_->port; }

std::error_code Server::Serve() {
  if (!state_->listener) return std::make_error_code(std::errc::bad_file_descriptor);
  {
    std::lock_guard lock(state_->serve_mutex);
    if (state_->closing.load()) return {};
    state_->serving = true;
  }
  // The reactors accept; this thread waits for the stop (or a failure to
  // accept) and then takes the socket back from them.
  State* state = state_.get();
  ListenSocket* listener = state->listener.get();
  for (auto& reactor : state->reactors) {
    reactor->Listen(
        listener->Native(),
        [state](internal::Reactor& on, int fd, const sockaddr_storage& peer) {
          // Accepted before a stop or not: it was queued for this process
          // and is served, never dropped.
          state->ServeAccepted(on, fd, FormatPeer(peer));
        },
        [state, listener](std::error_code error) {
          {
            std::lock_guard lock(state->serve_mutex);
            if (!state->accept_error) state->accept_error = error;
          }
          listener->Stop();
        },
        kOverCapacityReply);
  }
  listener->WaitStopped();
  for (auto& reactor : state->reactors) reactor->Unlisten();
  std::lock_guard lock(state_->serve_mutex);
  state_->serving = false;
  state_->serve_done.notify_all();
  return state_->closing.load() ? std::error_code() : state_->accept_error;
}

void Server::Close() {
  state_->closing.store(true);
  if (state_->listener) state_->listener->Cut();
  for (auto& reactor : state_->reactors) reactor->Close();
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(state_->serve_mutex);
    state_->closing.store(true);
    if (state_->listener) state_->listener->Stop();
    state_->serve_done.wait(lock, [&] { return !state_->serving; });
  }
  if (state_->listener) {
    // Connections already queued are served, not reset: a socket of this
    // process is emptied before it closes; a passed one keeps its queue
    // for the next process.
    std::size_t taken = state_->listener->Release(
        [this](int fd, const sockaddr_storage& peer) {
          auto& reactors = state_->reactors;
          internal::Reactor& reactor = *reactors[state_->next_reactor++ % reactors.size()];
          state_->ServeAccepted(reactor, fd, FormatPeer(peer));
        },
        SOMAXCONN);
    if (taken > 0) LOG(INFO) << "stop: serving " << taken << " queued connection(s)";
  }
  auto deadline = internal::Clock::now() + grace;
  for (auto& reactor : state_->reactors) reactor->Stop();
  bool finished = true;
  for (auto& reactor : state_->reactors) finished = reactor->Shutdown(deadline) && finished;
  return finished;
}

}  // namespace platform::http
