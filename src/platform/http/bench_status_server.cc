// Minimal server for bench/http/status_rate.sh: answers GET /registry/status
// with the status envelope, so the HTTP layer's request rate can be measured
// without the rest of the server.
#include <glog/logging.h>

#include <cstdio>
#include <string>

#include "platform/http/server.h"

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  platform::http::Server server(
      [](platform::http::ResponseWriter& writer, platform::http::Request& request) {
        if (request.path != "/registry/status") {
          platform::http::PlainError(writer, "404 page not found", 404);
          return;
        }
        writer.Header().Set("Content-Type", "application/json");
        writer.Write(R"({"status":"OK","body":{"status":"Running","version":"bench"},"message":""})"
                     "\n");
      });
  if (auto error = server.Listen(address)) {
    std::fprintf(stderr, "listen %s: %s\n", address.c_str(), error.message().c_str());
    return 1;
  }
  std::printf("listening on port %d\n", server.Port());
  std::fflush(stdout);
  auto error = server.Serve();
  LOG(FATAL) << "serve: " << error.message();
}
