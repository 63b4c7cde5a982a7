/*
 * Posts JSON through one libcurl easy handle that is created on the first post and reused
 * afterwards. The mutex is held for the whole transfer, so posts through one poster run one after
 * another, while CollectReply gathers the reply into the result's body up to a limit.
 */
#include <curl/curl.h>

#include <mutex>

#include "common/eventLog/poster.h"

namespace eventLog {
namespace {

struct ReplySink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t CollectReply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::size_t bytes = size * count;
  // The limit itself is allowed: with limit 10 and 8 bytes held, a chunk of 2 is taken, while a
  // chunk of 3 is refused whole.
  if (sink->body->size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

class CurlPoster : public Poster {
 public:
  explicit CurlPoster(const CurlPosterSettings& settings) : settings_(settings) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~CurlPoster() override {
    if (handle_) curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }

  PostResult PostJson(const std::string& url, const std::string& body) override {
    std::lock_guard lock(mutex_);
    PostResult result;
    if (!handle_) handle_ = curl_easy_init();
    if (!handle_ || !headers_) {
      result.error = "cannot initialise the HTTP client";
      return result;
    }
    CURL* curl = handle_;
    // Clears the previous post's options, including the pointer to its sink, which lived on that
    // call's stack. Open connections survive a reset.
    curl_easy_reset(curl);
    ReplySink sink{&result.body, settings_.max_reply};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so body must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(curl);
    // Tested before the curl code, because an overflow also ends as a write error and would
    // otherwise be reported with that less useful text.
    if (sink.overflow) {
      result.error = "reply larger than " + std::to_string(settings_.max_reply) + " bytes";
      return result;
    }
    if (code != CURLE_OK) {
      result.error = std::string("Post \"") + url + "\": " + curl_easy_strerror(code);
      return result;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    return result;
  }

 private:
  CurlPosterSettings settings_;
  std::mutex mutex_;
  CURL* handle_ = nullptr;  // kept between posts for its connection
  curl_slist* headers_ = nullptr;
};

}  // namespace

std::shared_ptr<Poster> NewCurlPoster(const CurlPosterSettings& settings) {
  return std::make_shared<CurlPoster>(settings);
}

}  // namespace eventLog
