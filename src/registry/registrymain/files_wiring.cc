#include "registry/registrymain/files_wiring.h"

#include "registry/file_server/file_server.h"
#include "registry/file_server/options.h"
#include "registry/storage_driver/storage_driver.h"

namespace registrymain {

std::string FilesDirectory() {
  return file_server::JoinFilesDir(storage_driver::basePath.Get(),
                                   file_server::filesDirOption.Get());
}

void RegisterFileService(platform::router::Router& router) {
  // Free space comes from the store's file system (the service's default).
  static file_server::FileServer fileServer(file_server::FileServerSettings{FilesDirectory(), {}});
  fileServer.RegisterRoutes(router);
}

}  // namespace registrymain
