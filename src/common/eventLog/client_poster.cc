/*
 * Adapts KivoHttpClient to the Poster interface: PostJson builds a JSON POST, hands it to the
 * client and turns the reply into a PostResult. A failed call fills only the error text, while a
 * reply fills the status and body and leaves the error as it was.
 */
#include "common/eventLog/poster.h"

namespace eventLog {
namespace {

class ClientPoster : public Poster {
 public:
  ClientPoster(std::unique_ptr<http_clients::KivoHttpClient> client, std::size_t max_reply)
      : client_(std::move(client)), max_reply_(max_reply) {}

  PostResult PostJson(const std::string& url, const std::string& body) override {
    http_clients::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.maxResponseBytes = max_reply_;
    auto reply = client_->Do(request);
    PostResult result;
    if (!reply.ok()) {
      result.error = reply.error->message;
      return result;
    }
    result.status = static_cast<int>(reply.value.status);
    result.body = std::move(reply.value.body);
    return result;
  }

 private:
  std::unique_ptr<http_clients::KivoHttpClient> client_;
  std::size_t max_reply_;
};

}  // namespace

std::shared_ptr<Poster> NewClientPoster(std::unique_ptr<http_clients::KivoHttpClient> client,
                                        std::size_t max_reply) {
  return std::make_shared<ClientPoster>(std::move(client), max_reply);
}

std::shared_ptr<Poster> NewLogAgentPoster() {
  auto client = http_clients::GetLogAgentClient();
  // Without a configured log agent client, one with default settings takes its place, because
  // PostJson uses client_ without a null check.
  if (!client)
    client = std::make_unique<http_clients::KivoHttpClient>(http_clients::KivoHTTPClientConfig{});
  return NewClientPoster(std::move(client));
}

}  // namespace eventLog
