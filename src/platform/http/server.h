// HTTP/1.1 and, over TLS, HTTP/2 server. A reactor per core (each accepts
// from the listening socket on its own thread) waits on its connections between
// requests (idle, still sending its header, or in its TLS handshake), runs
// HTTP/2 frame I/O and serves the requests it reads on its own thread
// while they run briefly; a request that takes longer keeps its thread as
// a worker would, and a worker thread of a bounded pool serves the rest,
// with blocking sockets and deadlines, so handlers stream bodies and call
// sendfile as plain blocking code (see reactor.h). The process's threads
// stay bounded whatever clients do. Handlers see only http.h; Beast stays
// inside the implementation.
//
// A file reply's end that the socket does not take at once goes out from
// the reactor after the handler returned, so a slow reader holds no worker.
//
// Transports: the HTTP/1.1 session (http1_connection.h) runs over a byte
// transport (socket_transport.h is the plain one); a TLS transport with
// the same members serves the same handlers. An HTTP/2 session implements
// BodyReader and ResponseWriter per stream and calls the same Handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/connection_stats.h"
#include "platform/http/http.h"

namespace platform::http {

class TlsContext;

struct ServerOptions {
  // Time to receive a whole request header once its first byte is due.
  std::chrono::milliseconds header_read_timeout{std::chrono::seconds(30)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Longest wait for progress while a body is read or a reply is written,
  // HTTP/1.1 and HTTP/2 alike: a reply that moves nothing for this long
  // (its socket full, or its HTTP/2 flow-control window closed) is reset
  // and gives back what it holds. There is no limit on the total time of a
  // body: a push of a large image runs for hours, but a peer that stops
  // moving must not hold a thread, a descriptor or a buffer forever.
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(5)};
  // Request line plus header fields; larger requests get 431.
  std::size_t max_header_size = 1 << 20;
  // Unread request body the server still reads away to keep a connection
  // alive after the handler returned; beyond it the connection closes.
  std::size_t max_drain_size = 256 * 1024;
  // Open connections of the whole process beyond which new ones get a 503
  // and close. 0: the process's descriptor budget (resource_budget.h: the
  // descriptor limit less a reserve). Whatever the cap, a new connection
  // also gets the 503 while the budget is spent (sockets and the files
  // replies hold).
  std::size_t max_connections = 0;
  // Reactors (two threads each, see reactor.h); 0: one per core the process
  // may run on, at most 8.
  std::size_t reactors = 0;
  // Worker threads serving requests at most; 0: a multiple of the cores
  // (see DefaultWorkerThreads in worker_pool.h: 16 per core, 64 to 512).
  std::size_t max_workers = 0;
  // Requests waiting for a worker at most; 0: 4 per worker. A request
  // beyond both gets 503 (HTTP/1.1, after waiting up to 1 s in the
  // reactor, and the connection closes) or REFUSED_STREAM (HTTP/2), never a
  // further thread.
  std::size_t max_queued_requests = 0;
  // Workers at most whose handlers wait on a slow client (its body's next
  // bytes, or room for more of a reply) outside the cap of max_workers, so
  // that others are still served; 0: 4 per worker (see worker_pool.h).
  std::size_t max_workers_aside = 0;
  // Serve HTTPS with this context (HTTP/2 where ALPN chooses it); plain
  // HTTP when unset.
  std::shared_ptr<const TlsContext> tls;
  // Where the server counts its connections and bytes; none: not counted.
  std::shared_ptr<ConnectionStats> stats;
};

// The connection cap that max_connections 0 stands for.
std::size_t DefaultMaxConnections();

// "[host]:port" split into its parts. An empty host means every interface.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ListenAddress> ParseListenAddress(std::string_view address);

// Whether a process binds a port another listener holds (see
// listen_socket.h).
enum class Binding {
  kExclusive,  // the port must be free
  kTakeOver,   // beside a running server of the same user, to take over from it
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  // Stops accepting, cuts open connections and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "[host]:port"; port 0 picks a free port. Bind
  // failures come back here so start-up can report them before serving: a
  // port another listener holds fails with "address in use", unless
  // `binding` takes over from a running server (see listen_socket.h).
  std::error_code Listen(std::string_view address, Binding binding = Binding::kExclusive);
  // Instead of Listen: serves the listening socket `fd` a service manager
  // passed (socket activation); the server owns this descriptor. Stopping
  // leaves the socket's queue to the next process.
  void Adopt(int fd);
  // The bound port after a successful Listen or Adopt.
  int Port() const;
  // Accepts connections until Close or Shutdown (the reactors accept; the
  // calling thread waits). Returns the error that stopped accepting, or
  // none after Close or Shutdown.
  std::error_code Serve();
  // Stops Serve and cuts every open connection. Safe from any thread.
  void Close();
  // Orderly stop: stops Serve (no new connections; connections already
  // queued for the listener are served, or left queued on a passed socket,
  // never reset), closes idle connections, lets requests in progress finish
  // for up to `grace` (their replies close the connection), then cuts what
  // is left. Returns once every connection has closed: true when all
  // finished within `grace`. Safe from any thread but the one running
  // Serve's handlers.
  bool Shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
