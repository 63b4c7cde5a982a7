// The registry API alone on one listener, as the internal router serves it,
// for the benchmark scripts in bench/registry:
//   kivo_registry_api_bench_server <[host]:port> <store base path>
#include <glog/logging.h>

#include <iostream>

#include "common/middleware/middleware.h"
#include "common/utils/flag/flag.h"
#include "platform/http/server.h"
#include "platform/router/router.h"
#include "registry/http_interface/http_interface.h"
#include "registry/storage_driver/storage_options.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <[host]:port> <store base path>\n";
    return 2;
  }
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;  // the per-request info lines are not measured
  storage_driver::RegisterOptions(flag::CommandLine());
  if (auto error = flag::CommandLine().Set("base-path", argv[2])) {
    std::cerr << *error << "\n";
    return 2;
  }
  platform::router::Router router;
  http_interface::RegistryServer registry;
  registry.RegisterRoutes(router);
  registry.RegisterRoutesV2(router);
  router.Use(middleware::JsonHeader);
  platform::http::Server server(router.AsHandler());
  if (auto error = server.Listen(argv[1])) {
    std::cerr << "listen " << argv[1] << ": " << error.message() << "\n";
    return 1;
  }
  std::cout << "listening on " << server.Port() << std::endl;
  auto error = server.Serve();
  std::cerr << "serve: " << error.message() << "\n";
  return 1;
}
