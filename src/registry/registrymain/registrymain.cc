#include "registry/registrymain/registrymain.h"

#include <glog/logging.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/middleware/middleware.h"
#include "common/utils/tls/tls_names.h"
#include "platform/http/listen_socket.h"
#include "platform/http/server.h"
#include "platform/logging/logging.h"
#include "platform/router/router.h"
#include "registry/assets/assets.h"
#include "registry/console/console_routes.h"
#include "registry/http_interface/http_interface.h"
#include "registry/registrymain/agent_wiring.h"
#include "registry/registrymain/auth_wiring.h"
#include "registry/registrymain/authz_wiring.h"
#include "registry/registrymain/files_wiring.h"
#include "registry/registrymain/ini_options.h"
#include "registry/registrymain/logging_options.h"
#include "registry/registrymain/logs_wiring.h"
#include "registry/registrymain/metrics_wiring.h"
#include "registry/registrymain/scrub_wiring.h"
#include "registry/registrymain/stop_wiring.h"
#include "registry/registrymain/tls_wiring.h"

namespace registrymain {
namespace {

// The port part of "host:port" (the host may be empty, as in ":8089").
std::optional<std::string> PortOf(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  return address.substr(colon + 1);
}

// Serves `router` on `address` over plain HTTP for the life of the process;
// a listener that cannot start or stops is fatal (exit status 255). A
// socket the service manager passed (named `socket_name`, or bound to
// `address`) is served instead of binding one, so restarts queue
// connections rather than refuse them.
[[noreturn]] void ServePlain(const std::string& address, std::string_view socket_name,
                             const platform::router::Router& router,
                             platform::http::ServerOptions options = {}) {
  options.stats = ListenerStats(socket_name);
  if (stall_timeout.Get() > flag::Duration::zero()) {
    options.stall_timeout = std::chrono::ceil<std::chrono::milliseconds>(stall_timeout.Get());
  }
  platform::http::Server server(router.AsHandler(), std::move(options));
  auto parsed = platform::http::ParseListenAddress(address);
  bool elsewhere = false;
  int passed =
      parsed ? platform::http::PassedSockets::Process().Take(socket_name, *parsed, &elsewhere) : -1;
  if (elsewhere) {
    LOG(WARNING) << "the passed socket \"" << socket_name << "\" is not bound to " << address
                 << "; binding " << address << " instead (the socket unit and the "
                 << "configuration disagree)";
  }
  if (passed >= 0) {
    server.Adopt(passed);
    LOG(INFO) << "serving " << address << " on a socket passed by the service manager";
  } else if (auto error =
                 server.Listen(address, take_over.Get() ? platform::http::Binding::kTakeOver
                                                        : platform::http::Binding::kExclusive)) {
    LOG(FATAL) << "listen tcp " << address << ": " << error.message();
  }
  StopOnSignal(server);
  // What start-up logged is out before the first request is answered.
  platform::logging::FlushStandardError();
  std::error_code error = server.Serve();
  if (StopRequested()) AwaitStop();  // the stop thread ends the process
  LOG(FATAL) << "server on " << address << " stopped: " << error.message();
  std::abort();  // not reached: a fatal message ends the process
}

}  // namespace

void Initialise(int argc, char** argv) {
  BlockStopSignals();  // before any thread starts: only the stop thread takes them
  flag::FlagSet& set = flag::CommandLine();
  const std::string program_path = argc > 0 ? argv[0] : "kivo-registry";
  // "-version" first prints the version whatever follows it, so a bad
  // argument after it must not end start-up.
  const bool version_only = argc > 1 && std::string(argv[1]) == "-version";
  if (version_only) {
    flag::Parse(argc, argv);
  } else {
    flag::ParseProcessArgsOrExit(argc, argv);
  }
  LoadIniFile(set, program_path);
  flag::SetProcessFlagsFromEnvOrExit("KIVO");
  std::cout.flush();  // the shadow warnings, before the process serves for days
  // The TLS settings of the listeners are taken from the final option values
  // when they are built (Main).
  set.Set("alsologtostderr", "true");
  platform::logging::Start(program_path, LoggingOptionsOf(ProcessLoggingSettings()));
  StartLogFlush();
}

std::optional<std::string> getLogServerAddress() {
  std::string configured = log_server_addr.Get();
  if (!configured.empty()) return configured;
  std::string local = internal_listen_addr.Get();
  if (local.empty()) local = listen_addr.Get();
  auto port = PortOf(local);
  if (!port) return std::nullopt;
  return "http://localhost:" + *port;
}

int Main(const std::string& version, const std::vector<std::string>& arguments) {
  http_interface::SetVersion(version);
  if (!arguments.empty() && arguments.front() == "-version") {
    std::cout << "kivo-registry version: " << version << std::endl;
    return 0;
  }
  if (listen_addr.Get().empty()) {
    std::cerr << "Listen address is not specified\r\n" << std::flush;
    std::exit(1);
  }

  ConfigureOutboundClients();

  platform::router::Router internalRouter;
  platform::router::Router router;
  platform::router::Router& adminRouter = router.PathPrefix("/admin").Subrouter();
  platform::router::Router& configRouter = router.PathPrefix("/config").Subrouter();
  configRouter.Use(middleware::JsonHeader);
  (void)adminRouter;  // receives the permission-group admin API with enable-auth

  // File service and log service: registered on both routers, after the
  // registry API, when those modules land.
  http_interface::RegistryServer registryServer;
  for (platform::router::Router* each : {&router, &internalRouter}) {
    registryServer.RegisterRoutes(*each);
    registryServer.RegisterRoutesV2(*each);
    RegisterFileService(*each);
    RegisterLogService(*each);
  }

  // The operator's console beside /metrics: the internal listener only.
  console::RegisterConsole(internalRouter);

  authentication::AuthConfig authenticationConfig = authentication::NewAuthConfig();
  RegisterConfigurationApi(configRouter, authenticationConfig);

  middleware::Chain middleWareChain = middleware::NewChain();
  if (enableAuth.Get()) {
    WireAuthentication(authenticationConfig, middleWareChain);
    RegisterPermissionGroups(adminRouter);
    // After every route of router and its sub-routers is registered.
    std::optional<platform::http::Middleware> authorizationHandler = BuildAuthorization(router);
    // Authorization follows authentication in the chain.
    if (authorizationHandler) middleWareChain.Append(*authorizationHandler);
  }
  // Applied where the router dispatches, so routes registered later (by
  // any module) are behind it too.
  ProtectPublicRoutes(middleWareChain, router);

  // After every route is registered; first, so durations cover the rest.
  WireMetrics(version, router, internalRouter);
  WireScrub();
  if (access_logs.Get()) router.Use(middleware::Log);
  router.Use(middleware::CorsHandler);
  router.Use(middleware::JsonHeader);
  internalRouter.Use(middleware::JsonHeader);

  const auto& unknown = flag::GetUnknownArgs();
  if (!unknown.empty()) {
    LOG(WARNING) << "Unknown arguments used: " << utils::JoinStrings(unknown, ", ") << "\n";
  }

  if (enableCentralLogging.Get()) {
    auto address = getLogServerAddress();
    if (!address) {
      std::cerr << "cannot derive the log server address: no port in the listen address"
                << std::endl;
      std::exit(1);
    }
    InitLogAgent(*address, log_server_addr.Get().empty());
  }

  assets::Assets();  // builds the page stores before any request needs them
  console::ConsolePages();
  StartStopThread();

  if (useHttps.Get()) {
    if (!internal_listen_addr.Get().empty()) {
      std::thread([address = internal_listen_addr.Get(), &internalRouter] {
        ServePlain(address, "internal", internalRouter,
                   useHttpsForInternalCommunication.Get() ? InternalTlsServerOptions()
                                                          : platform::http::ServerOptions{});
      }).detach();
    }
    platform::http::ServerOptions options = PublicTlsServerOptions();
    LOG(INFO) << "Using tls";
    ServePlain(listen_addr.Get(), "public", router, std::move(options));
  }
  LOG(INFO) << "!! Not Using tls";
  if (!internal_listen_addr.Get().empty()) {
    std::thread([address = internal_listen_addr.Get(), &internalRouter] {
      ServePlain(address, "internal", internalRouter);
    }).detach();
  }
  ServePlain(listen_addr.Get(), "public", router);
}

}  // namespace registrymain
