// The endpoints that only read: status, API version, the two lists, template
// information, a version's VM configuration, disk figures and the index page.
#include <glog/logging.h>

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/json/json.h"
#include "registry/assets/page_handlers.h"
#include "registry/http_common/http_common.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/list_reply.h"
#include "registry/registry_logic/list_cache.h"
#include "registry/registry_logic/registry_logic.h"

namespace http_interface {

using http_common::OutputJsonError;
using http_common::OutputJsonSuccess;

namespace {

// Shared by HandleGetVmInfo and HandleVMInfo, so a missing id reads the same from both.
constexpr char kNoVmIdInPush[] = "must specify vm id in push request";

// Gives WriteListReply one definite function to call; ToJson is used with several types here, so
// its bare name would not say which is meant.
boost::json::value ListItems(const std::vector<registry_logic::VMListItem>& items) {
  return registry_logic::ToJson(items);
}

void handleList(ResponseWriter& w) {
  // The cache lasts as long as the process and is separate from the one in handleList_V2: the two
  // lists are rendered by different functions, so sharing one would mix their replies.
  static RenderedList cache;
  WriteListReply(w, cache, registry_logic::IdsAndNamesJson);
  VLOG(5) << "returned list vms successfuly";
}

void handleList_V2(ResponseWriter& w) {
  static RenderedList cache;
  WriteListReply(w, cache, ListItems);
  VLOG(5) << "returned list vms V2 successfuly";
}

}  // namespace

void HandleStatus(ResponseWriter& w, Request&) {
  boost::json::object body;
  body["status"] = "Running";
  body["version"] = Version();
  OutputJsonSuccess(w, std::move(body));
}

void HandleGetApiVersion(ResponseWriter& w, Request&) {
  boost::json::object body;
  body["version"] = "v2";
  OutputJsonSuccess(w, std::move(body));
}

void HandleGetRegistryVM(ResponseWriter& w, Request& r) {
  // What counts is that there is a query string, not what it holds: "?id=a" gives one template,
  // while "?x=1" ends in the 400 for a missing id instead of the list.
  if (!r.raw_query.empty()) {
    HandleGetVmInfo(w, r);
  } else {
    handleList(w);
  }
}

void HandleGetRegistryVM_V2(ResponseWriter& w, Request& r) {
  if (!r.raw_query.empty()) {
    HandleGetVmInfo(w, r);
  } else {
    handleList_V2(w);
  }
}

void HandleGetVmInfo(ResponseWriter& w, Request& r) {
  VLOG(5) << "starting function handle get vm info";
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    LOG(ERROR) << "no vm id in request";
    OutputJsonError(w, kNoVmIdInPush, 400);
    return;
  }
  auto vm = registry_logic::GetVm(id);
  if (!vm) {
    OutputJsonError(w, std::nullopt, 404);
    return;
  }
  OutputJsonSuccess(w, registry_logic::ToJson(*vm));
  VLOG(5) << "returned info for " << id;
}

// Goes from query to version, then to the path of its configuration file, its text and the parsed
// record. Each step needs the value of the one before, so each failure replies and returns at
// once. Bad parameters give 400; every later failure gives 404.
void HandleVMInfo(ResponseWriter& w, Request& r) {
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    LOG(ERROR) << "no vm id in request";
    OutputJsonError(w, kNoVmIdInPush, 400);
    return;
  }
  // "tag_name" wins over "tag" when both are given; an empty "tag_name" counts as absent.
  std::string tag = getQueryParamOrNill(r, {"tag_name", "tag"});
  std::optional<std::int64_t> number = VersionFromQuery(w, r);
  // VersionFromQuery has already written the 400 reply, so writing another here would answer
  // twice.
  if (!number) return;
  auto version = registry_logic::GetVersion(id, tag, *number);
  if (!version.ok()) {
    LOG(ERROR) << version.error->Text();
    OutputJsonError(w, version.error->Text(), 404);
    return;
  }
  // A missing file yields an empty path, which the open below refuses.
  auto path = registry_logic::GetDownloadPath("vm_file", version.value.ConfigFile, id,
                                              version.value.Number);
  auto file = registry_logic::GetFile(path.value);
  if (!file.ok()) {
    LOG(ERROR) << file.error->text;
    OutputJsonError(w, file.error->text, 404);
    return;
  }
  auto text = file.value.ReadAll();
  if (!text.ok()) {
    LOG(ERROR) << text.error->text;
    OutputJsonError(w, text.error->text, 404);
    return;
  }
  auto config = registry_logic::ParseVMConfig(text.value);
  if (!config.ok()) {
    LOG(ERROR) << config.error->Text();
    OutputJsonError(w, config.error->Text(), 404);
    return;
  }
  // The whole reply is built before the status goes out. If WriteLine throws, nothing has been
  // sent yet and the error can still be answered with 404.
  std::string reply;
  try {
    boost::json::value body = registry_logic::ToJson(config.value);
    // The record is logged before the reply is written, so it shows in the
    // log even when JSON cannot express it (serialize never refuses a value).
    LOG(INFO) << "VM Config: " << boost::json::serialize(body);
    reply = platform::json::WriteLine(
        http_common::ToJson(http_common::StandardResponse{"OK", std::move(body), ""}));
  } catch (const std::exception& e) {
    // Values JSON cannot express (infinities, NaN) in the free-form parts.
    LOG(ERROR) << e.what();
    OutputJsonError(w, std::string(e.what()), 404);
    return;
  }
  w.WriteHeader(200);
  w.Write(reply);
  LOG(INFO) << "wrote vm config";
}

void HandleDiskInfo(ResponseWriter& w, Request&) {
  storage_driver::DiskInfo info = registry_logic::GetDiskInfo();
  boost::json::object body;
  body["free"] = info.free;
  body["total"] = info.total;
  OutputJsonSuccess(w, std::move(body));
}

void HandleIndex(ResponseWriter& w, Request& r) { assets::HandleIndexPage(w, r); }

}  // namespace http_interface
