/*
 * Runs a blocking HTTPS server on a single background thread, bound to a loopback port the system
 * picks. The constructor loads the TLS identity and starts listening before it launches the
 * thread, so a client may connect as soon as construction returns. Each accepted connection goes
 * through handshake, one request, the handler and one reply before the next is accepted. The
 * handler runs on that thread, so state it shares with the test needs its own synchronisation.
 */
#include "tls_helper/testing/tls_test_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tls_helper::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TlsTestServer::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  Handler handler;
  std::atomic<bool> stopping{false};
};

TlsTestServer::TlsTestServer(const Issued& identity, Handler handler, const Issued* client_ca)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  SSL_CTX* ctx = impl_->ssl.native_handle();
  // OpenSSL takes its own references to the certificate and key, so `identity` need not outlive
  // this call.
  SSL_CTX_use_certificate(ctx, identity.cert.get());
  SSL_CTX_use_PrivateKey(ctx, identity.key.get());
  if (client_ca) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), client_ca->cert.get());
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client sending no certificate still completes the
    // handshake, while one whose certificate does not verify fails it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 was requested, so the real number is known only after bind.
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] {
    while (!impl_->stopping) {
      boost::system::error_code error;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, error);
      if (error || impl_->stopping) break;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->ssl);
      stream.handshake(asio::ssl::stream_base::server, error);
      if (error) continue;
      // One request per connection (the reply says "close"), so one client
      // keeping a connection open never blocks the next.
      beast::flat_buffer buffer;
      {
        http::request<http::string_body> request;
        http::read(stream, buffer, request, error);
        if (error) continue;
        TestRequestSeen seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        for (const auto& field : request) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // A repeated header keeps its last value, and "Content-Type" is stored as
          // "content-type".
          seen.headers[name] = std::string(field.value());
        }
        // Returns a reference we own, hence the X509_free below, or null if the client sent no
        // certificate.
        if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
          seen.client_certificate = true;
          char name[256] = {};
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
          seen.client_common_name = name;
          X509_free(peer);
        }
        // Counted before the reply is written, so a client holding its reply is already included;
        // failed handshakes and unreadable requests are not.
        ++requests_;
        TestReply reply = impl_->handler(seen);
        http::response<http::string_body> response(static_cast<http::status>(reply.status),
                                                   request.version());
        response.set(http::field::content_type, reply.content_type);
        response.body() = reply.body;
        response.keep_alive(false);
        // Derives Content-Length from the body, so it must follow the body assignment.
        response.prepare_payload();
        http::write(stream, response, error);
      }
      stream.shutdown(error);
    }
  });
}

TlsTestServer::~TlsTestServer() {
  // Set before the connection below, so the thread sees it when accept returns.
  impl_->stopping = true;
  // Wake the accepting thread with a connection of our own.
  boost::system::error_code error;
  tcp::socket poke(impl_->io);
  poke.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
      error);
  poke.close(error);
  // The thread uses `impl_`, so it must end before the members are destroyed.
  if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace tls_helper::testing
