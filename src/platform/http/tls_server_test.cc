// HTTPS and HTTP/2 through the real server on loopback: libcurl, openssl
// s_client and nghttp as peers, certificates made by the test set-up.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/http_test_client.h"
#include "platform/http/testing/test_server.h"
#include "platform/http/testing/tls_test_client.h"
#include "platform/http/tls_context.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientRequest;
using testing::RunCommand;
using testing::SendTls;
using testing::TestServer;
using testing::TlsClientOptions;

// Shares one set of certificates among the tests and gives each its own server. Start() returns
// the server by unique_ptr, and its destructor closes it and joins the serving thread. State that
// a handler captures by reference must therefore be declared before the server, so that it is
// destroyed after it.
class TlsServerTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because making certificates starts an external tool. The tests share
  // the directory, so a file written there, such as payload.bin, stays until the suite ends.
  static void SetUpTestSuite() { certs_ = new std::string(testing::MakeTestCertificates()); }
  static void TearDownTestSuite() {
    std::string ignored;
    if (!certs_->empty()) RunCommand("rm -rf " + *certs_, ignored);
    delete certs_;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs with paths built
  // from an empty directory name.
  void SetUp() override { ASSERT_FALSE(certs_->empty()) << "cannot make test certificates"; }

  static std::string Cert(const std::string& name) { return *certs_ + "/" + name; }
  static std::string ReadCert(const std::string& name) {
    std::ifstream file(Cert(name));
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  TlsSettings Settings() {
    TlsSettings settings;
    settings.certificate_file = Cert("server.pem");
    settings.key_file = Cert("server.key");
    return settings;
  }

  // Builds the context first and hands it over in options.tls, replacing whatever the caller put
  // there; the other options pass through unchanged. The error text is evaluated only when the
  // check fails, which is when the optional holds a value.
  std::unique_ptr<TestServer> Start(Handler handler, TlsSettings settings,
                                    ServerOptions options = {}) {
    auto built = TlsContext::Create(settings);
    EXPECT_FALSE(built.error) << built.error->text;
    options.tls = built.context;
    auto server = std::make_unique<TestServer>(std::move(handler), options);
    EXPECT_TRUE(server->ok());
    return server;
  }

  static std::string Url(const TestServer& server, const std::string& target) {
    return "https://127.0.0.1:" + std::to_string(server.port()) + target;
  }

  // Without http2 the client offers HTTP/1.1 only, so a test that wants the server to choose must
  // pass true.
  TlsClientOptions Client(bool http2 = false) {
    TlsClientOptions options;
    options.ca_file = Cert("ca.pem");
    options.http2 = http2;
    return options;
  }

  // Echoes what the handler saw of the request.
  static void Describe(ResponseWriter& writer, Request& request) {
    std::string body;
    char buffer[4096];
    std::error_code error;
    // Reading to the end yields the byte count that the tests compare with what they sent; Read
    // returning 0 ends the loop.
    std::size_t total = 0;
    while (std::size_t n = request.body->Read(buffer, sizeof buffer, error)) total += n;
    // The fields come in a fixed order that several tests match literally, so a change here must
    // be made in their expected strings too. The count() test gives an empty q when the parameter
    // is absent.
    body = request.method + " " + request.path + " " + request.protocol +
           " tls=" + (request.tls ? "1" : "0") +
           " certs=" + std::to_string(request.peer_certificates.size()) +
           " body=" + std::to_string(total) + " host=" + request.headers.Get("Host") +
           " q=" + (request.query.count("a") ? request.query["a"] : "");
    writer.Header().Set("X-Test", "yes");
    writer.Write(body);
  }

  static std::string* certs_;
};
std::string* TlsServerTest::certs_ = nullptr;

TEST_F(TlsServerTest, ServesHttp1AndHttp2ByAlpn) {
  auto server = Start(Describe, Settings());
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "http/1.1");
    // The target checks decoding as well: "/p%20q?a=1" must reach the handler as path "/p q" with
    // a = "1". The body of 100000 bytes is larger than one TLS record can carry (16384 bytes), so
    // it arrives in several.
    ClientRequest request{
        .method = "POST", .url = Url(*server, "/p%20q?a=1"), .body = std::string(100000, 'x')};
    auto response = SendTls(request, Client(http2));
    ASSERT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    std::string protocol = http2 ? "HTTP/2.0" : "HTTP/1.1";
    // The host is expected in both rounds, although HTTP/2 carries it in the :authority field and
    // not in a Host header.
    EXPECT_EQ(response.body, "POST /p q " + protocol +
                                 " tls=1 certs=0 body=100000 host=127.0.0.1:" +
                                 std::to_string(server->port()) + " q=1");
    EXPECT_EQ(response.headers.Get("X-Test"), "yes");
  }
}

TEST_F(TlsServerTest, Http2NotOfferedWhenSettingsForbidIt) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> suites;
    std::uint16_t max_version;
    bool http2;
  };
  // The expected values follow Http2PermittedBy: 0xC02B is an ephemeral AEAD suite and passes,
  // while 0xC009 and 0xC00A are CBC suites and leave HTTP/2 nothing to run on. A maximum of 0x0302
  // lies below TLS 1.2 and fails before the suites are looked at.
  const Case cases[] = {
      {"default suites", {}, 0, true},
      {"GCM suite", {0xC02B}, 0, true},
      {"CBC suites only", {0xC009, 0xC00A}, 0, false},
      {"TLS 1.1 at most", {}, 0x0302, false},
      {"http2 off", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings settings = Settings();
    settings.cipher_suites = c.suites;
    settings.max_version = c.max_version;
    // The case is recognised by its name, so renaming it in the table would leave HTTP/2 switched
    // on.
    if (std::string(c.name) == "http2 off") settings.http2 = false;
    // The minimum is lowered too, since the library's default minimum could lie above a maximum of
    // TLS 1.1 and leave no version to negotiate.
    if (c.max_version != 0) settings.min_version = 0x0301;
    auto built = TlsContext::Create(settings);
    ASSERT_FALSE(built.error) << built.error->text;
    EXPECT_EQ(built.context->Http2Offered(), c.http2);
    if (c.max_version != 0) continue;  // curl here refuses TLS 1.1
    auto server = Start(Describe, settings);
    // The client offers h2 in each case that gets here, so a reply over HTTP/1.1 shows the
    // server's choice and not a missing offer.
    auto response = SendTls(ClientRequest{.url = Url(*server, "/")}, Client(true));
    ASSERT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.http_version, c.http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  }
}

TEST_F(TlsServerTest, CertificateErrorsAreReported) {
  TlsSettings missing = Settings();
  // Create opens both files itself before OpenSSL sees them, which is how the path gets into the
  // error text.
  missing.key_file = Cert("absent.key");
  auto built = TlsContext::Create(missing);
  ASSERT_TRUE(built.error);
  EXPECT_EQ(built.error->kind, TlsError::Kind::kCertificate);
  EXPECT_NE(built.error->text.find("absent.key"), std::string::npos);

  TlsSettings mismatched = Settings();
  // Both files can be read here, so the error comes from OpenSSL when it finds that the key does
  // not belong to the certificate.
  mismatched.key_file = Cert("client.key");
  built = TlsContext::Create(mismatched);
  ASSERT_TRUE(built.error);
  EXPECT_EQ(built.error->kind, TlsError::Kind::kCertificate);
}

TEST_F(TlsServerTest, VersionsAndSuitesAsSeenByOpensslClient) {
  TlsSettings settings = Settings();
  settings.max_version = 0x0303;  // TLS 1.2
  settings.cipher_suites = {0xC02B, 0xC02F};
  auto server = Start(Describe, settings);
  // The echo gives s_client an input that ends, so it leaves after the handshake instead of
  // waiting for a terminal.
  std::string connect =
      "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(server->port()) + " -CAfile " +
      Cert("ca.pem");
  std::string output;
  // Both listed suites belong to TLS 1.2, and the maximum is 1.2 as well, so a client that insists
  // on 1.3 finds no common version.
  EXPECT_NE(RunCommand(connect + " -tls1_3", output), 0) << output;
  EXPECT_EQ(RunCommand(connect + " -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", output), 0)
      << output;
  EXPECT_NE(output.find("ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos) << output;
  // This suite is in the server's table but not in the configured list, so the handshake must
  // fail: the list is exact and not a mere preference.
  EXPECT_NE(RunCommand(connect + " -tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", output), 0)
      << output;
}

// Sends each request in a record of its own, all before reading, and
// reads until `replies` replies have come or 10 s have passed.
std::string PipelineOverTls(int port, const std::vector<std::string>& requests,
                            std::size_t replies) {
  std::string received;
  // A client context verifies no certificate by default, so this helper needs no CA file.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive limit makes a blocked SSL_read return with an error, which ends the loop below.
  // Without it the deadline would not be looked at while a read waits.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // The records go out in large writes, as a client sending them together
    // would: a segment per small record would fill the receive buffers with
    // the segments' overhead while neither side reads.
    BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(fd, BIO_NOCLOSE));
    // 1 MiB is more than the requests of the caller below take together (some 50 KB), so the
    // buffer has no need to write before the flush.
    BIO_set_write_buffer_size(buffered, 1 << 20);
    // The swap comes after SSL_connect, so the handshake runs unbuffered. The SSL object takes
    // ownership of the buffering chain and frees it in SSL_free; BIO_NOCLOSE leaves the descriptor
    // to the close() at the end. Reading goes on through the BIO that SSL_set_fd made.
    SSL_set0_wbio(ssl, buffered);
    for (const std::string& request : requests) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    }
    // Records still in the buffer would never reach the server without this, and the loop below
    // would wait for replies to requests not sent.
    BIO_flush(buffered);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    char buffer[16384];
    while (seen < replies && std::chrono::steady_clock::now() < deadline) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      // The count starts afresh over everything received, because a status line may be split
      // between two reads and would be missed by a search of the new piece alone.
      seen = 0;
      for (std::size_t at = 0; (at = received.find("HTTP/1.1 200", at)) != std::string::npos;
           ++at) {
        ++seen;
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return received;
}

TEST_F(TlsServerTest, PipelinedRequestsAreAllAnswered) {
  // The server reads ahead of the record it needs: requests that arrived
  // together wait inside the connection, where no readiness announces them.
  auto server = Start(Describe, Settings());
  std::vector<std::string> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back("GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The header travels in one record and its 40000 body bytes in four more of 10000 each. The
  // request after them shows that reading the body stops at its declared end and leaves the next
  // header intact.
  requests.push_back("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n");
  for (int i = 0; i < 4; ++i) requests.push_back(std::string(10000, 'b'));
  requests.push_back("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
  // 200 numbered requests, the POST and the last GET make 202 replies.
  std::string output = PipelineOverTls(server->port(), requests, 202);
  std::size_t replies = 0;
  // Only status lines match: in the bodies Describe writes, "HTTP/1.1" is followed by " tls=",
  // never by " 200".
  for (std::size_t at = 0; (at = output.find("HTTP/1.1 200", at)) != std::string::npos; ++at) {
    ++replies;
  }
  // On failure the last 2000 bytes of the output are printed, which show where the replies
  // stopped.
  EXPECT_EQ(replies, 202u) << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
  EXPECT_NE(output.find("GET /r199 HTTP/1.1"), std::string::npos);
  EXPECT_NE(output.find("POST /body HTTP/1.1 tls=1 certs=0 body=40000"), std::string::npos);
  EXPECT_NE(output.find("GET /last HTTP/1.1"), std::string::npos);
}

TEST_F(TlsServerTest, OnlyTls13SuitesMeansTls13Only) {
  TlsSettings settings = Settings();
  // With 0x1302 alone the list for older versions is empty, and Create then raises the minimum
  // version to TLS 1.3. No version is set here, so the refusal of 1.2 below comes from the suites.
  settings.cipher_suites = {0x1302};
  auto server = Start(Describe, settings);
  std::string connect =
      "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(server->port()) + " -CAfile " +
      Cert("ca.pem");
  std::string output;
  EXPECT_NE(RunCommand(connect + " -tls1_2", output), 0) << output;
  EXPECT_EQ(RunCommand(connect + " -tls1_3", output), 0) << output;
  EXPECT_NE(output.find("TLS_AES_256_GCM_SHA384"), std::string::npos) << output;
}

TEST_F(TlsServerTest, ClientCertificatesReachHandlersLeafFirst) {
  TlsSettings settings = Settings();
  settings.verify_client_certificates = true;
  // The junk line checks that text before the first PEM block is passed over; exactly one
  // authority must come out.
  settings.client_authorities = ParsePemCertificates("junk\n" + ReadCert("ca.pem"));
  ASSERT_EQ(settings.client_authorities.size(), 1u);
  // The handler writes this on a server thread while the test resets and reads it, hence the
  // mutex.
  std::vector<std::string> seen;
  std::mutex mutex;
  auto server = Start(
      [&](ResponseWriter& writer, Request& request) {
        std::lock_guard lock(mutex);
        seen = request.peer_certificates;
        writer.Write(request.protocol);
      },
      settings);
  struct Case {
    const char* cert;
    const char* key;
    bool http2;
    bool accepted;  // false: the handshake fails
  };
  const Case cases[] = {
      {"", "", false, true},  // no certificate is still accepted
      {"client.pem", "client.key", false, true},
      {"client.pem", "client.key", true, true},
      {"leaf_inter_chain.pem", "leaf_inter.key", true, true},
      {"other.pem", "other.key", false, false},
      {"expired.pem", "expired.key", false, false},
      {"noeku.pem", "noeku.key", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsClientOptions options = Client(c.http2);
    if (*c.cert) {
      options.cert_file = Cert(c.cert);
      options.key_file = Cert(c.key);
    }
    {
      std::lock_guard lock(mutex);
      // The marker tells a handler that saw no certificates from one that never ran: an empty list
      // below can only have been stored by the handler.
      seen = {"nothing yet"};
    }
    auto response = SendTls(ClientRequest{.url = Url(*server, "/")}, options);
    // Status 0 stands for no HTTP reply at all, as expected when the server ends the handshake.
    EXPECT_EQ(response.status, c.accepted ? 200 : 0) << response.error;
    if (!c.accepted) continue;
    EXPECT_EQ(response.body, c.http2 ? "HTTP/2.0" : "HTTP/1.1");
    std::lock_guard lock(mutex);
    if (!*c.cert) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    // What the client sent, leaf first (curl may add the root after it).
    auto presented = ParsePemCertificates(ReadCert(c.cert));
    // This must be fatal: std::equal below gets no end for `seen` and would read past it if fewer
    // certificates had arrived than the file holds.
    ASSERT_GE(seen.size(), presented.size());
    EXPECT_TRUE(std::equal(presented.begin(), presented.end(), seen.begin()));
  }
}

TEST_F(TlsServerTest, PlainHttpAndStalledHandshakesEndQuickly) {
  TlsSettings settings = Settings();
  // The limit is short so that the stalled connections end soon, yet long enough for the real
  // handshake at the end of the test.
  settings.handshake_timeout = 300ms;
  auto server = Start(Describe, settings);
  // The first byte is 'G', an upper-case letter, so the server answers in plain text without
  // starting a handshake.
  std::string reply = testing::RawExchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 400 Bad Request")) << reply;
  EXPECT_NE(reply.find("HTTPS"), std::string::npos);

  // The two openings stall in different phases: with nothing sent the server is still waiting for
  // the first byte, and with four bytes of a record it is inside the handshake. One deadline
  // covers both.
  for (std::string_view opening : {std::string_view(""), std::string_view("\x16\x03\x01\x02", 4)}) {
    testing::RawConnection stalled(server->port());
    ASSERT_TRUE(stalled.connected());
    stalled.Send(opening);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.ClosedByPeer(5s));
    // 3 s leaves slack over the 300 ms limit for a busy machine, and is still well under the
    // default limit of 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // Garbage that is neither TLS nor text: the handshake fails and the
  // connection closes.
  std::string garbage = testing::RawExchange(server->port(), std::string(300, '\x01'), 5s);
  // The first byte, 0x01, is no upper-case letter, so the plain-text refusal must not be sent.
  EXPECT_EQ(garbage.find("HTTP"), std::string::npos);
  // The server still serves.
  EXPECT_EQ(SendTls(ClientRequest{.url = Url(*server, "/")}, Client()).status, 200);
}

// Handshakes whose first record arrives in pieces wait for the rest
// without costing the reactor a turn each (what was read ahead of an
// unfinished record is announced by the socket when the rest comes), and
// close when the rest turns out to be garbage.
TEST_F(TlsServerTest, UnfinishedHandshakeRecordsWaitQuietly) {
  auto server = Start(Describe, Settings());
  // A handshake record header announcing 512 bytes, then 10 of them.
  const std::string opening = std::string("\x16\x03\x01\x02\x00", 5) + std::string(10, 'A');
  std::vector<std::unique_ptr<testing::RawConnection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<testing::RawConnection>(server->port()));
    ASSERT_TRUE(waiting.back()->connected());
    ASSERT_TRUE(waiting.back()->Send(opening));
  }
  // Lets the server accept the connections and read what has come, so that this work is not
  // counted in the measurement.
  std::this_thread::sleep_for(200ms);
  // The process clock adds up the CPU time of all threads, and the server runs in this process, so
  // its reactor is included.
  auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(500ms);
  // A reactor spinning on the waiting connections would use close to 500 ms of CPU in this time,
  // against the 150 ms allowed.
  EXPECT_LT(cpu() - before, 150ms) << "the reactor kept turning for waiting handshakes";

  // The rest, in pieces, is no ClientHello: each handshake fails and its
  // connection closes; the server still serves.
  for (auto& connection : waiting) {
    // 10 bytes are there already, and 200 + 302 more complete the announced 512, so the record can
    // now be parsed and rejected.
    connection->Send(std::string(200, 'A'));
    connection->Send(std::string(302, 'A'));
  }
  // The sockets must close because of the bad record: the default handshake limit of 10 s would
  // come too late for the first wait of 5 s.
  for (auto& connection : waiting) EXPECT_TRUE(connection->ClosedByPeer(5s));
  EXPECT_EQ(SendTls(ClientRequest{.url = Url(*server, "/")}, Client()).status, 200);
}

TEST_F(TlsServerTest, Http2StreamsRunConcurrently) {
  // Every handler waits until all of them are in: served one after another
  // they would time out.
  constexpr int kStreams = 10;
  std::mutex mutex;
  std::condition_variable all_in;
  int in = 0;
  auto server = Start(
      [&](ResponseWriter& writer, Request&) {
        std::unique_lock lock(mutex);
        ++in;
        all_in.notify_all();
        // Waiting releases the mutex, which lets the other handlers enter and count themselves.
        // The one that brings the count to 10 has already woken the rest.
        bool ok = all_in.wait_for(lock, 10s, [&] { return in >= kStreams; });
        writer.Write(ok ? "together" : "alone");
      },
      Settings());
  std::string output;
  int status =
      RunCommand("nghttp -n -s -m " + std::to_string(kStreams) + " " + Url(*server, "/"), output);
  EXPECT_EQ(status, 0) << output;
  std::lock_guard lock(mutex);
  // The exact count also rules out a request that reached the handler twice.
  EXPECT_EQ(in, kStreams) << output;
}

TEST_F(TlsServerTest, Http2RequestBodyGetsWindowOnlyAsTheHandlerReads) {
  std::atomic<bool> reading{false};
  std::atomic<std::size_t> received{0};
  auto server = Start(
      [&](ResponseWriter& writer, Request& request) {
        // The pause gives the client time to send as much as flow control lets it; `reading` then
        // marks the moment from which more may flow.
        std::this_thread::sleep_for(1500ms);  // not reading yet
        reading = true;
        char buffer[65536];
        std::error_code error;
        std::size_t total = 0;
        while (std::size_t n = request.body->Read(buffer, sizeof buffer, error)) total += n;
        received = total;
        writer.Write(error ? "error" : std::to_string(total));
      },
      Settings());
  // 64 MiB, far above the 4 MiB allowed below, so a server that granted window before the handler
  // read would show up clearly.
  constexpr std::size_t kBody = 64 << 20;
  std::atomic<std::size_t> sent{0};
  std::size_t sent_before_reading = 0;
  ClientRequest request{.method = "PUT", .url = Url(*server, "/")};
  request.headers.push_back({"Content-Length", std::to_string(kBody)});
  request.body_source = [&](char* buffer, std::size_t size) {
    // Once the whole body is handed out the remainder is 0, and returning 0 ends the upload.
    std::size_t n = std::min(size, kBody - sent.load());
    std::memset(buffer, 'b', n);
    sent += n;
    // Keeps the last total from before the handler began to read; later calls leave it alone.
    if (!reading) sent_before_reading = sent;
    return n;
  };
  auto response = SendTls(request, Client(true));
  ASSERT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.body, std::to_string(kBody));
  // The stream's window (1 MiB) bounds what the client could send before the
  // handler read, plus what curl holds in its own buffers.
  EXPECT_LT(sent_before_reading, std::size_t{4} << 20);
}

TEST_F(TlsServerTest, Http2ReplyWaitsForAClientThatDoesNotRead) {
  std::atomic<std::int64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<bool> write_failed{false};
  auto server = Start(
      [&](ResponseWriter& writer, Request&) {
        std::string chunk(64 * 1024, 'r');
        // 16384 chunks of 64 KiB make the 1 GiB.
        for (int i = 0; i < 16 * 1024; ++i) {  // 1 GiB if nobody stopped it
          if (!writer.Write(chunk)) {
            write_failed = true;
            break;
          }
          // Counts accepted writes only, so the total measures how much the server took in for a
          // client that does not read.
          written += chunk.size();
        }
        // Set last, so a test that sees `done` also sees the final value of write_failed.
        done = true;
      },
      Settings());
  // The client reads the first pieces and then stalls until its time-out.
  std::thread client([&] {
    CURL* curl = curl_easy_init();
    // libcurl copies string options, so these temporaries may go at the end of each statement.
    curl_easy_setopt(curl, CURLOPT_URL, Url(*server, "/").c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, Cert("ca.pem").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    // libcurl runs outside the main thread here, where time-outs that rely on signals are
    // unsuitable.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The pause value tells curl that the data was not taken. Nothing resumes the transfer, so it
    // stays paused until the time-out.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t {
          return CURL_WRITEFUNC_PAUSE;
        });
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });
  client.join();
  std::int64_t at_timeout = written.load();
  // 64 MiB is a sixteenth of what the handler would write unhindered; it leaves room for the
  // stream window and for socket buffers on both sides.
  EXPECT_LT(at_timeout, std::int64_t{64} << 20);
  // The client went away: the handler's writes fail and it returns.
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
  // The loop above allows 100 steps of 50 ms, 5 s in all, for the handler to notice the closed
  // connection.
  EXPECT_TRUE(done);
  // Without a failed write the handler could only have finished by writing the full 1 GiB.
  EXPECT_TRUE(write_failed);
}

// An HTTP/2 client over TLS that asks for one reply, grants window for all
// of it, and then reads nothing, with a small receive buffer: the server's
// socket soon blocks with reply bytes unsent.
class NeverReadingHttp2Client {
 public:
  // An early return leaves sent_ false and the later members null, which the destructor allows
  // for; callers must check sent() before relying on the connection.
  NeverReadingHttp2Client(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the receive buffer influences the window that TCP announces when
    // the connection opens.
    int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    tls_ = SSL_CTX_new(TLS_client_method());
    // ALPN names carry a length byte in front: 2, then "h2". The terminating zero is left out of
    // the size, which makes 3 bytes.
    static const unsigned char kAlpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(tls_, kAlpn, sizeof kAlpn - 1);
    ssl_ = SSL_new(tls_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    // The session needs no callbacks, because its output is fetched with nghttp2_session_mem_send
    // and nothing is ever fed into it.
    nghttp2_session_client_new(&session_, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 30};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    // The setting above applies to streams only. The window of the whole connection, stream 0,
    // starts at 65535 and has to be raised on its own; with 1 << 30 added it stays below the
    // protocol's maximum of 2^31 - 1.
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    std::string get = "GET", scheme = "https", host = "x";
    // The pairs point into these strings, which must live until the request is submitted; with no
    // flags set, nghttp2 then makes its own copies.
    auto nv = [](const char* name, std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(value.data()), std::strlen(name),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::string target = path;
    nghttp2_nv fields[] = {nv(":method", get), nv(":scheme", scheme), nv(":authority", host),
                           nv(":path", target)};
    // Without a data provider the request ends with its headers, so the server need not wait for a
    // body.
    nghttp2_submit_request(session_, nullptr, fields, std::size(fields), nullptr, nullptr);
    std::string out;
    const std::uint8_t* data;
    // Each call yields the next piece of output, the connection preface first, and 0 when nothing
    // is left. A piece is valid only until the next call, hence the copy into `out`.
    while (ssize_t n = nghttp2_session_mem_send(session_, &data)) {
      if (n < 0) return;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    sent_ =
        SSL_write(ssl_, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }
  ~NeverReadingHttp2Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool sent() const { return sent_; }
  // The server reset the connection (rather than closing it behind the
  // bytes it could not deliver).
  bool WasReset() const {
    // Asking the kernel for the state reads no data, so the receive buffer stays full. After a
    // reset the socket is in TCP_CLOSE, whereas an orderly close by the server would leave it in
    // CLOSE_WAIT.
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }

 private:
  int fd_ = -1;
  SSL_CTX* tls_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  bool sent_ = false;
};

TEST_F(TlsServerTest, Http2ConnectionEndingWithUnsentBytesIsReset) {
  // The reply stalls on the client past the stall limit; the session ends
  // with its output unsent and the connection is reset, so the kernel does
  // not go on offering those bytes to a client that takes nothing.
  std::atomic<bool> done{false};
  ServerOptions options;
  options.stall_timeout = 500ms;
  auto server = Start(
      [&](ResponseWriter& writer, Request&) {
        std::string chunk(64 * 1024, 'r');
        // The body is empty because the condition does the writing; the first refused chunk ends
        // the loop.
        for (int i = 0; i < 16 * 1024 && writer.Write(chunk); ++i) {
        }
        done = true;
      },
      Settings(), options);
  NeverReadingHttp2Client client(server->port(), "/");
  // This has to come before the wait: a socket that never connected is in TCP_CLOSE as well and
  // would pass for a reset one.
  ASSERT_TRUE(client.sent());
  // The stall limit plus 5 s of slack, 5.5 s in all, bounds the polling.
  auto deadline = std::chrono::steady_clock::now() + options.stall_timeout + 5s;
  while (!client.WasReset() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(client.WasReset());
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
  // The handler blocked in Write must be let go when the session ends, or its thread would stay
  // occupied.
  EXPECT_TRUE(done);
}

TEST_F(TlsServerTest, Http2FlushPushesServerSentEvents) {
  std::mutex mutex;
  std::condition_variable seen_first;
  bool client_saw_first = false;
  auto server = Start(
      [&](ResponseWriter& writer, Request&) {
        writer.Header().Set("Content-Type", "text/event-stream");
        writer.WriteHeader(200);
        writer.Write("data: one\n\n");
        // The first event must leave now, because the handler goes on to wait for the client to
        // have seen it. If the flush held it back, the wait would run out after 5 s and the reply
        // would say "late".
        writer.Flush();
        std::unique_lock lock(mutex);
        bool ok = seen_first.wait_for(lock, 5s, [&] { return client_saw_first; });
        writer.Write(ok ? "data: two\n\n" : "data: late\n\n");
      },
      Settings());
  for (bool http2 : {true, false}) {
    // Both rounds share the server and the flag; left set from the first round, it would let the
    // second handler pass without any flush.
    client_saw_first = false;
    std::string body;
    ClientRequest request{.url = Url(*server, "/log")};
    request.on_body = [&](std::string_view piece) {
      body.append(piece);
      std::lock_guard lock(mutex);
      // Set from within the transfer, while the reply is still open, which proves that the event
      // arrived before the handler ended.
      client_saw_first = true;
      seen_first.notify_all();
      return true;
    };
    auto response = SendTls(request, Client(http2));
    EXPECT_EQ(response.status, 200) << response.error;
    // "data: two" can appear only if the handler was woken in time.
    EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(response.headers.Get("content-type"), "text/event-stream");
  }
}

TEST_F(TlsServerTest, Http2HeadAndEmptyAndDeclaredLengthReplies) {
  auto server = Start(
      [](ResponseWriter& writer, Request& request) {
        if (request.path == "/empty") {
          // A 204 reply has no body, so this branch returns before a length is declared.
          writer.WriteHeader(204);
          return;
        }
        writer.Header().Set("Content-Length", "5");
        writer.Header().Set("Connection", "keep-alive");  // not for HTTP/2
        if (request.path == "/short") {
          writer.Write("abc");
          return;
        }
        writer.Write("hello");
      },
      Settings());
  // The handler does not look at the method and writes "hello" for HEAD too, so the server has to
  // drop the body and still keep the declared length.
  auto head = SendTls(ClientRequest{.method = "HEAD", .url = Url(*server, "/")}, Client(true));
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.headers.Get("content-length"), "5");
  EXPECT_EQ(head.body, "");
  auto empty = SendTls(ClientRequest{.url = Url(*server, "/empty")}, Client(true));
  EXPECT_EQ(empty.status, 204) << empty.error;
  auto full = SendTls(ClientRequest{.url = Url(*server, "/")}, Client(true));
  EXPECT_EQ(full.body, "hello") << full.error;
  // Fewer bytes than declared: the stream is reset, never taken as complete.
  auto cut = SendTls(ClientRequest{.url = Url(*server, "/short")}, Client(true));
  // Three bytes of a declared five must surface as a transfer error in the client.
  EXPECT_FALSE(cut.error.empty());
}

TEST_F(TlsServerTest, Http2SendFileStreamsTheRangeAndResetsWhenTheFileIsShort) {
  std::string path = Cert("payload.bin");
  std::string content(5 << 20, '\0');
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and a range sent
  // from a slightly wrong offset would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 256);
  // The temporary stream closes the file at the end of the statement, so the content is on hand
  // before a request can open it.
  std::ofstream(path, std::ios::binary) << content;
  auto server = Start(
      [&](ResponseWriter& writer, Request& request) {
        int fd = ::open(path.c_str(), O_RDONLY);
        // For "/short" the handler asks for 100 bytes more than the file has, and declares them
        // too.
        std::int64_t extra = request.path == "/short" ? 100 : 0;
        // 10 bytes are written directly and size - 20 come from the file, which makes size - 10:
        // 5242870 for the 5 MiB file.
        writer.Header().Set("Content-Length", std::to_string(content.size() - 10 + extra));
        writer.Write("0123456789");
        bool ok = writer.SendFile(fd, 20, static_cast<std::int64_t>(content.size()) - 20 + extra);
        ::close(fd);
        // The declared length can no longer be met, so the stream is aborted and the client cannot
        // take the part it got for a whole reply.
        if (!ok) writer.Abort();
      },
      Settings());
  auto full = SendTls(ClientRequest{.url = Url(*server, "/")}, Client(true));
  ASSERT_EQ(full.status, 200) << full.error;
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(full.body == "0123456789" + content.substr(20));
  auto cut = SendTls(ClientRequest{.url = Url(*server, "/short")}, Client(true));
  EXPECT_FALSE(cut.error.empty());
}

TEST_F(TlsServerTest, H2loadManyStreamsAllSucceed) {
  auto server = Start(Describe, Settings());
  std::string output;
  // 400 requests over 4 connections are 100 each, with up to 50 streams open at a time on one
  // connection and so up to 200 on the server.
  int status = RunCommand("h2load -n 400 -c 4 -m 50 " + Url(*server, "/x"), output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << output;
}

}  // namespace
}  // namespace platform::http
