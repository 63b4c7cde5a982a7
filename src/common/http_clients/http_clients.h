// The factory of outbound HTTP(S) clients. Start-up stores one
// KivoHTTPClientConfig (SetClientConfiguration); every client made later
// (GetDefaultClient) uses its TLS settings and limits. A request never runs
// longer than RequestTimeout (15 s when zero), so a stalled peer cannot hang
// a caller. Clients go directly to the peer, never through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/http_clients/tls_client_config.h"
#include "common/utils/result.h"

namespace http_clients {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{15000};

struct KivoHTTPClientConfig {
  std::chrono::milliseconds DialTimeout{0};          // zero: no limit of its own
  std::chrono::milliseconds TlsHandshakeTimeout{0};  // zero: no limit of its own
  std::chrono::milliseconds RequestTimeout{0};       // zero: 15 s
  http_clients::TLSClientConfig TLSClientConfig;
  int MaxIdleConnsPerHost = 0;  // zero: the default
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A longer reply body fails the request (kTooLarge).
  std::size_t maxResponseBytes = 16 * 1024 * 1024;
};

struct Response {
  long status = 0;
  std::string body;
  std::string contentType;
};

// One client with its own connection pool. Safe to use from several threads
// at once.
class KivoHttpClient {
 public:
  explicit KivoHttpClient(KivoHTTPClientConfig config);
  ~KivoHttpClient();
  KivoHttpClient(const KivoHttpClient&) = delete;
  KivoHttpClient& operator=(const KivoHttpClient&) = delete;

  utils::Result<Response, Error> Do(const Request& request);
  utils::Result<Response, Error> Get(const std::string& url);
  utils::Result<Response, Error> Head(const std::string& url);
  utils::Result<Response, Error> Post(const std::string& url, const std::string& contentType,
                                      std::string body);
  utils::Result<Response, Error> PostForm(const std::string& url,
                                          const std::map<std::string, std::string>& form);
  void CloseIdleConnections();
  const KivoHTTPClientConfig& Config() const { return config_; }

 private:
  void* Acquire();
  void Release(void* handle);

  KivoHTTPClientConfig config_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL easy handles with their open connections
};

// Stores a copy of `conf` in the configuration store under
// "http_clients/default_client_conf".
void SetClientConfiguration(const KivoHTTPClientConfig& conf);
// The stored record, or kConfiguration "Could not get saved TLS configuration".
utils::Result<KivoHTTPClientConfig, Error> GetClientConfiguration();
// A new client with the stored settings; null when none are stored.
std::unique_ptr<KivoHttpClient> GetDefaultClient();
std::unique_ptr<KivoHttpClient> GetLogAgentClient();

}  // namespace http_clients
