// Start-up wiring of the file service.
#pragma once

#include <string>

#include "platform/router/router.h"

namespace registrymain {

// The files directory: the option base-path joined with files-dir (by
// default "files" under the base path). The log service keeps its central
// logs beneath it.
std::string FilesDirectory();

// Registers the routes of the process's one file service on `router`,
// creating the service on the first call (on FilesDirectory() as it is
// then). The service lives as long as the process.
void RegisterFileService(platform::router::Router& router);

}  // namespace registrymain
