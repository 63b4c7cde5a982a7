/*
 * Runs blocking HTTP(S) requests over pooled curl easy handles and makes clients from settings
 * kept in the configuration store. Get, Head, Post and PostForm all end in Do, which takes a
 * handle, resets it, describes the request, performs it and gives the handle back. TLS settings
 * reach curl through OnSslContext, and OnBody gathers the reply into a Transfer on Do's stack. The
 * mutex guards just the idle list, so requests from several threads run in parallel on separate
 * handles.
 */
#include "common/http_clients/http_clients.h"

#include <curl/curl.h>
#include <glog/logging.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/config/config.h"

namespace http_clients {
namespace {

constexpr char kDefaultClientKey[] = "http_clients/default_client_conf";

void GlobalInit() {
  // Constructors racing on different threads wait here until the one initialization has finished,
  // so no handle is created before curl is ready.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // Testing before appending keeps the body within the limit, and an exact fit passes: with a
  // limit of 4096 and 4000 bytes held, a chunk of 96 is accepted and one of 97 refused. The flag
  // lets Do tell this refusal from other failed transfers.
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Installs the extra roots and the client certificate on each new TLS
// context of a transfer (after the system's roots are loaded).
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* tls = static_cast<const TLSClientConfig*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own reference to the certificate, so the configuration keeps its copy for
  // later contexts.
  for (const auto& root : tls->extraRoots) X509_STORE_add_cert(store, root.get());
  if (!tls->clientCertificates.empty() && tls->clientCertificates.front()) {
    const tls_helper::CertAndKey& pair = *tls->clientCertificates.front();
    if (SSL_CTX_use_certificate(ctx, pair.leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
    // Chain certificates attach to the context's current certificate, so this has to follow
    // SSL_CTX_use_certificate.
    for (const auto& extra : pair.chain) SSL_CTX_add1_chain_cert(ctx, extra.get());
  }
  return CURLE_OK;
}

std::string Escape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace

KivoHttpClient::KivoHttpClient(KivoHTTPClientConfig config) : config_(std::move(config)) {
  GlobalInit();
  // To curl a timeout of zero means no limit, so zero must be replaced before Do passes it on.
  if (config_.RequestTimeout.count() == 0) config_.RequestTimeout = kDefaultRequestTimeout;
}

// Handles in use are not in the idle list, so no request may still be running when the client is
// destroyed.
KivoHttpClient::~KivoHttpClient() { CloseIdleConnections(); }

void* KivoHttpClient::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void KivoHttpClient::Release(void* handle) {
  std::lock_guard lock(mutex_);
  // The bound applies to the idle handles of the whole client. With the setting at 0, when three
  // parallel requests finish, two handles are kept and the third is closed.
  std::size_t keep =
      config_.MaxIdleConnsPerHost > 0 ? static_cast<std::size_t>(config_.MaxIdleConnsPerHost) : 2;
  if (idle_.size() < keep) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

void KivoHttpClient::CloseIdleConnections() {
  std::vector<void*> handles;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out lets the connections close without holding the lock. A handle in use
    // is untouched and returns to the pool through Release.
    handles.swap(idle_);
  }
  for (void* handle : handles) curl_easy_cleanup(static_cast<CURL*>(handle));
}

utils::Result<Response, Error> KivoHttpClient::Do(const Request& request) {
  utils::Result<Response, Error> result;
  auto* curl = static_cast<CURL*>(Acquire());
  if (curl == nullptr) {
    result.error = Error{Error::kTransport, "cannot create a transfer"};
    return result;
  }
  // Drops the options of the previous request, among them pointers into its finished stack frame,
  // but keeps the open connections that make pooling worthwhile.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.limit = request.maxResponseBytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Without this curl may use signals for timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // directly, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.RequestTimeout.count()));
  if (config_.DialTimeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config_.DialTimeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // The TLS settings are applied on every new context; the CA cache is off so
  // a context never starts from another client's store.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &config_.TLSClientConfig);
  if (config_.TLSClientConfig.insecureSkipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A POST or PUT without content still goes out with a body of length zero. curl does not copy
  // the data, so the request must stay alive until the transfer ends.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // A name with no value removes the header, so curl does not announce a large body and wait for
  // the peer's go-ahead before sending it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Success means that a reply arrived: a 404 also lands here, and callers must look at the
  // status.
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.value.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
      // The text belongs to the handle, so it is copied before Release hands the handle to another
      // request.
      result.value.contentType = type;
    }
    result.value.body = std::move(transfer.body);
  } else if (transfer.too_large) {
    result.error = Error{Error::kTooLarge, request.url + ": reply body larger than " +
                                               std::to_string(request.maxResponseBytes) + " bytes"};
  } else {
    // The buffer stays empty when curl has no detail to give, and the generic text of the code is
    // used then. A passed DialTimeout is reported as kTimeout too.
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    result.error = Error{code == CURLE_OPERATION_TIMEDOUT ? Error::kTimeout : Error::kTransport,
                         request.method + " " + request.url + ": " + text};
  }
  Release(curl);
  return result;
}

utils::Result<Response, Error> KivoHttpClient::Get(const std::string& url) {
  return Do(Request{"GET", url, {}, {}});
}

utils::Result<Response, Error> KivoHttpClient::Head(const std::string& url) {
  return Do(Request{"HEAD", url, {}, {}});
}

utils::Result<Response, Error> KivoHttpClient::Post(const std::string& url,
                                                    const std::string& contentType,
                                                    std::string body) {
  return Do(Request{"POST", url, {{"Content-Type", contentType}}, std::move(body)});
}

utils::Result<Response, Error> KivoHttpClient::PostForm(
    const std::string& url, const std::map<std::string, std::string>& form) {
  CURL* curl = curl_easy_init();
  std::string body;
  // Pairs follow the map's sorted names: {"a": "1 2", "b": "x&y"} becomes "a=1%202&b=x%26y".
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    body += Escape(curl, name) + "=" + Escape(curl, value);
  }
  curl_easy_cleanup(curl);
  return Post(url, "application/x-www-form-urlencoded", std::move(body));
}

void SetClientConfiguration(const KivoHTTPClientConfig& conf) {
  config::GetConfigInstance().Set(kDefaultClientKey, conf);
}

utils::Result<KivoHTTPClientConfig, Error> GetClientConfiguration() {
  utils::Result<KivoHTTPClientConfig, Error> result;
  auto stored = config::GetConfigInstance().Get(kDefaultClientKey);
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a wrong
  // type gives the same error as a missing record.
  const auto* conf = stored ? std::any_cast<KivoHTTPClientConfig>(&*stored) : nullptr;
  if (conf == nullptr) {
    result.error = Error{Error::kConfiguration, "Could not get saved TLS configuration"};
    return result;
  }
  result.value = *conf;
  return result;
}

std::unique_ptr<KivoHttpClient> GetDefaultClient() {
  VLOG(3) << "Creating Default HTTP Client";
  auto conf = GetClientConfiguration();
  if (!conf.ok()) return nullptr;
  // The client owns its copy of the settings, so a later SetClientConfiguration affects just the
  // clients made after it.
  return std::make_unique<KivoHttpClient>(std::move(conf.value));
}

std::unique_ptr<KivoHttpClient> GetLogAgentClient() {
  VLOG(3) << "Creating Log Agent HTTP Client";
  return GetDefaultClient();
}

}  // namespace http_clients
