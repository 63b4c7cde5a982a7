// Test-only HTTPS server on 127.0.0.1 (an ephemeral port): one thread
// accepting connections and answering each request with a handler. Used as
// the identity provider and as the far end of outbound-client tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tls_helper/testing/test_pki.h"

namespace tls_helper::testing {

struct TestReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct TestRequestSeen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  bool client_certificate = false;             // the client presented one
  std::string client_common_name;
};

class TlsTestServer {
 public:
  using Handler = std::function<TestReply(const TestRequestSeen&)>;
  // Serves with `identity` (a server certificate); with `client_ca` set,
  // asks clients for a certificate from that CA (optional).
  TlsTestServer(const Issued& identity, Handler handler, const Issued* client_ca = nullptr);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string Url() const;
  int Requests() const { return requests_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tls_helper::testing
