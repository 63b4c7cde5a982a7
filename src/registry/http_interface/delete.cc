// Delete a whole template; revert a template to before a chosen version.
#include <glog/logging.h>

#include "registry/http_common/http_common.h"
#include "registry/http_interface/http_interface.h"
#include "registry/registry_logic/registry_logic.h"

namespace http_interface {

using http_common::OutputJsonError;
using registry_logic::ErrorKind;

namespace {
constexpr char kNoVmId[] = "must specify vm id in request";
}  // namespace

void HandleDelete(ResponseWriter& w, Request& r) {
  LOG(INFO) << "starting delete";
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    OutputJsonError(w, kNoVmId, 400);
    return;
  }
  // An unknown id is not looked up first; it comes back from this call as an error and is answered
  // with 500, where HandleRevert gives 404. A busy store gets 503 instead, since a later try may
  // succeed.
  if (auto error = registry_logic::DeleteVmAndFiles(id)) {
    LOG(ERROR) << error->Text();
    OutputJsonError(w, error->Text(), registry_logic::IsStoreBusy(error) ? 503 : 500);
    return;
  }
  LOG(INFO) << "delete finished successfully";
  http_common::OutputJsonSuccess(w);
}

void HandleRevert(ResponseWriter& w, Request& r) {
  LOG(INFO) << "starting revert";
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    OutputJsonError(w, kNoVmId, 400);
    return;
  }
  auto vm = registry_logic::GetVm(id);
  if (!vm) {
    OutputJsonError(w, "no such vm " + id, 404);
    return;
  }
  // An upload counts as alive while its last touch is younger than twice the 5-second period, so
  // an abandoned push stops blocking reverts after about 10 seconds.
  if (vm->HasVersionUploadInProgress(UploadHearbeat)) {
    OutputJsonError(w, registry_logic::VersionUploadInProgressError(id).Text(), 429);
    return;
  }
  std::string tag = getQueryParamOrNill(r, {"tag_name", "tag"});
  // With neither tag nor version in the query, the number is -1 and the newest version is
  // reverted. A malformed number has already been answered with 400, so the handler must return
  // without writing a second reply.
  std::optional<std::int64_t> number = VersionFromQuery(w, r);
  if (!number) return;
  LOG(INFO) << "Reverting " << id << " tag: " << tag << " version: " << *number;
  if (auto error = registry_logic::DeleteVersion(id, tag, *number)) {
    LOG(ERROR) << error->Text();
    int status = 500;
    if (error->kind == ErrorKind::kVmNotFound) status = 404;
    if (error->kind == ErrorKind::kVMVersionDoesNotExist) status = 400;
    // An upload that started after the check above.
    if (error->kind == ErrorKind::kVersionUploadInProgress) status = 429;
    // Tested last so that a busy store overrides the status chosen by kind.
    if (registry_logic::IsStoreBusy(error)) status = 503;
    OutputJsonError(w, error->Text(), status);
    return;
  }
  LOG(INFO) << "delete finished successfully";
  http_common::OutputJsonSuccess(w);
}

}  // namespace http_interface
