// Start-up wiring of the central log service.
#pragma once

#include "platform/router/router.h"
#include "registry/log_server/log_server.h"

namespace registrymain {

// Registers the routes of the process's one log service on `router`,
// creating the service on the first call: its directory is logs-dir under
// FilesDirectory(), its rotation and retention come from the logging
// options. The service lives as long as the process; an orderly stop
// writes its queued lines and syncs its files.
void RegisterLogService(platform::router::Router& router);

// The process's log service (created on the first call), for its figures.
const log_server::LogServer& LogService();

}  // namespace registrymain
