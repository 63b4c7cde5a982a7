// GET /log/archive: a service's log files as a tar.gz, streamed.
#include <glog/logging.h>

#include "common/centralLogging/log_writer.h"
#include "registry/http_common/http_common.h"
#include "registry/log_server/archive.h"
#include "registry/log_server/log_server.h"
#include "registry/log_server/slot.h"

namespace log_server {

void LogServer::handleGetArchive(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto found = r.query.find("service");
  if (found == r.query.end() || found->second.empty()) return;  // empty reply
  const std::string& service = found->second;
  Slot slot(active_archives_, settings_.max_archives);
  if (!slot.Taken()) {
    w.Header().Set("Retry-After", "5");
    http_common::WriteResponse(w,
                               {"FAIL", nullptr, "Too many archives in progress, try again later"},
                               StatusFor(ErrorKind::kBusy));
    return;
  }
  // The service directory and the file being read; deeper directories each
  // hold one more while the walk is in them.
  platform::budget::ResourceBudget::Hold held = settings_.descriptors->Take(2);
  if (!held) {
    w.Header().Set("Retry-After", "5");
    http_common::WriteResponse(w,
                               {"FAIL", nullptr, std::string(platform::budget::kNoDescriptorLeft)},
                               StatusFor(ErrorKind::kBusy));
    return;
  }
  CompressResult result;
  if (!centralLogging::IsValidServiceName(service)) {
    result.error = Error{ErrorKind::kArchive,
                         "Unable to tar files - invalid service name: it must be one path element"};
  } else {
    w.Header().Set("Content-Disposition", "attachment; filename=" + service + ".tar.gz");
    w.Header().Set("Content-Type", "application/octet-stream");
    result = settings_.compress(
        logDir_ + "/" + service, [&w](std::string_view piece) { return w.Write(piece); },
        settings_.descriptors);
  }
  if (!result.error) return;
  LOG(ERROR) << result.error->text;
  if (result.bytes_out > 0) {
    // Part of the archive is out: appending anything would turn a broken
    // archive into a "complete" download. End the connection instead.
    w.Abort();
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  http_common::WriteResponse(w, {"FAIL", nullptr, result.error->text},
                             StatusFor(ErrorKind::kArchive));
}

}  // namespace log_server
