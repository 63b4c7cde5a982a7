#include "registry/registrymain/authz_wiring.h"

#include <glog/logging.h>

#include <filesystem>
#include <memory>

#include "common/api/config_api.h"
#include "common/auth/authorization/authorization.h"
#include "common/auth/authorization/permission_interface.h"
#include "common/auth/authorization/permissions/backends/file_backend.h"
#include "common/featureFlags/feature_flags.h"
#include "common/http_clients/http_clients.h"
#include "registry/registrymain/registrymain.h"
#include "registry/storage_driver/storage_driver.h"

namespace registrymain {
namespace {

// The process's authorization parts, made during start-up.
struct Authorization {
  std::unique_ptr<permissions::GroupController> controller;
  permissions::Catalogue catalogue;
  std::unique_ptr<authorization::PermissionInterface> admin;
  std::unique_ptr<authorization::Authorizer> authorizer;
};

Authorization& Process() {
  static Authorization* parts = new Authorization();  // never destroyed: requests may run at exit
  return *parts;
}

// One GET through a new client of the outbound client factory.
api::FetchResult FetchThroughOutboundClient(const std::string& url) {
  api::FetchResult result;
  auto client = http_clients::GetDefaultClient();
  if (!client) {
    result.error = "Could not get saved TLS configuration";
    return result;
  }
  http_clients::Request request;
  request.url = url;
  request.maxResponseBytes = api::FetchOptions().max_body;
  auto reply = client->Do(request);
  if (!reply.ok()) {
    result.error = reply.error->message;
    return result;
  }
  result.status = static_cast<int>(reply.value.status);
  result.body = std::move(reply.value.body);
  return result;
}

}  // namespace

std::string GroupsDirectory() {
  return (std::filesystem::path(storage_driver::basePath.Get()) / "groups").string();
}

void RegisterConfigurationApi(platform::router::Router& configRouter,
                              const authentication::AuthConfig& config) {
  static const featureFlags::FeatureFlags features = featureFlags::NewServerFeatureFlags();
  api::ConfigSettings settings;
  settings.auth_config = &config.GetConfig();
  settings.features = &features;
  // Both fetches go through the outbound client: bounded (15 s, 1 MiB), so
  // a stalled provider cannot hold a request for ever, and trusting ca-cert
  // like the OpenID Connect method does, so a provider it accepts can also
  // be discovered here.
  settings.discovery_fetch = FetchThroughOutboundClient;
  settings.keys_fetch = FetchThroughOutboundClient;
  static const api::ConfigInterface configInterface = api::NewConfigInterface(std::move(settings));
  configInterface.RegisterRoutes(configRouter);
}

void RegisterPermissionGroups(platform::router::Router& adminRouter) {
  Authorization& parts = Process();
  std::shared_ptr<permissions::backend::Backend> backend =
      permissions::backends::NewFileBackend(GroupsDirectory());
  parts.controller = permissions::NewGroupController(std::move(backend));
  parts.admin = std::make_unique<authorization::PermissionInterface>(
      authorization::NewPermissionsInterface(parts.catalogue, *parts.controller));
  parts.admin->RegisterRoutes(adminRouter);
}

std::optional<platform::http::Middleware> BuildAuthorization(platform::router::Router& router) {
  Authorization& parts = Process();
  LOG(INFO) << "registering router permissions";
  parts.catalogue.RegisterPermissions(router);
  if (!enableAuthorization.Get()) return std::nullopt;
  parts.authorizer =
      std::make_unique<authorization::Authorizer>(parts.catalogue, *parts.controller);
  return parts.authorizer->Middleware();
}

}  // namespace registrymain
