/*
 * Builds the process's one log service on first use from the logging option values and hands the
 * same object to route registration and to readers of its figures. The option values must be final
 * before the first call, since they are read only then.
 */
#include "registry/registrymain/logs_wiring.h"

#include "platform/shutdown/shutdown.h"
#include "registry/log_server/log_server.h"
#include "registry/registrymain/files_wiring.h"
#include "registry/registrymain/registrymain.h"

namespace registrymain {
namespace {

log_server::LogServer& TheLogServer() {
  // Never destroyed: request threads may still use it while the process
  // exits.
  static log_server::LogServer* server = [] {
    centralLogging::LogWriterOptions options;
    options.DaysToKeepFiles = daysToKeepFiles.Get();
    options.MaxFileSize = maxFileSize.Get();
    options.RotateAtEndOfDay = rotateAtEndOfDay.Get();
    options.RotateAtMaxFileSize = rotateAtMaxFileSize.Get();
    // release() gives up ownership for good, so the stop hook below can hold the raw pointer.
    auto* created =
        log_server::NewLogServer(FilesDirectory(), log_server::logsDir.Get(), options).release();
    platform::shutdown::AtStop([created] { created->Stop(); });
    return created;
  }();
  return *server;
}

}  // namespace

void RegisterLogService(platform::router::Router& router) { TheLogServer().RegisterRoutes(router); }

const log_server::LogServer& LogService() { return TheLogServer(); }

}  // namespace registrymain
