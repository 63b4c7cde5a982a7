/*
 * Performs one blocking GET with a libcurl handle that is created and released within the call.
 * Collect receives the body piece by piece and appends it to the result through a Sink, which also
 * records whether the size limit ended the transfer. HttpGet then reports either a status and body
 * or an error text.
 */
#include "common/api/http_fetch.h"

#include <curl/curl.h>

namespace api {
namespace {

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_long = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit; a reply of exactly limit
  // bytes still passes.
  if (sink->body->size() + n > sink->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

FetchResult HttpGet(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "cannot create an HTTP client";
    return result;
  }
  Sink sink{&result.body, options.max_body};
  char message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // The size limit is tested first, because libcurl itself would report just a write error. Its
    // general text for the code stands in when the message buffer is empty.
    result.error =
        "Get \"" + url + "\": " +
        (sink.too_long ? "reply larger than " + std::to_string(options.max_body) + " bytes"
                       : std::string(message[0] ? message : curl_easy_strerror(code)));
    // Discards a partial body, so an error never comes with data.
    result.body.clear();
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
  }
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace api
