// The registry HTTP API: push, pull and download, the queries, delete and
// revert, and the routes that carry them on the public and internal routers.
// Handlers keep no state between requests; every answer reads the store
// afresh through the template logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/router/router.h"

namespace http_interface {

using platform::http::Request;
using platform::http::ResponseWriter;

// The heartbeat period of a push: its progress file is touched this often,
// and an upload is alive while the last touch is younger than twice this.
inline constexpr std::chrono::seconds UploadHearbeat{5};

// The build's version string, reported by the status endpoint. Set once at
// start-up; reads from request threads are safe.
void SetVersion(std::string version);
std::string Version();

class RegistryServer {
 public:
  // The routes of the registry API, in this order: status, push check, list,
  // VM configuration, push, delete, pull, download, revert, disk, API
  // version, index page.
  void RegisterRoutes(platform::router::Router& router) const;
  // The second template list, GET /registry/v2/vm.
  void RegisterRoutesV2(platform::router::Router& router) const;
};

// GET /registry/status: {"status":"Running","version":...}.
void HandleStatus(ResponseWriter& w, Request& r);
// GET /registry/apiVersion: {"version":"v2"}.
void HandleGetApiVersion(ResponseWriter& w, Request& r);
// GET /registry/vm: the template information with any query, else the list.
void HandleGetRegistryVM(ResponseWriter& w, Request& r);
// GET /registry/v2/vm: as above with the list that carries sizes.
void HandleGetRegistryVM_V2(ResponseWriter& w, Request& r);
// The template information of ?id=.
void HandleGetVmInfo(ResponseWriter& w, Request& r);
// GET /registry/vm/info: a version's VM configuration as JSON.
void HandleVMInfo(ResponseWriter& w, Request& r);
// GET /registry/disk: {"free":...,"total":...}.
void HandleDiskInfo(ResponseWriter& w, Request& r);
// GET /: the embedded index page.
void HandleIndex(ResponseWriter& w, Request& r);

// POST /registry/vm/head: which of a new version's files the registry holds.
void HandleHeadPushVm(ResponseWriter& w, Request& r);
// POST /registry/vm: one new version as a streamed multipart body.
void HandlePushMulti(ResponseWriter& w, Request& r);

// GET /registry/pull: the files of a version as download URL paths.
void HandlePullVm(ResponseWriter& w, Request& r);
// GET and HEAD /download/<path>: a store file, with byte ranges.
void HandleDownload(ResponseWriter& w, Request& r);

// DELETE /registry/vm: a whole template.
void HandleDelete(ResponseWriter& w, Request& r);
// DELETE /registry/revert: a version and every later one.
void HandleRevert(ResponseWriter& w, Request& r);

// For each key in order, the first value of that key in the query; the first
// such value that is not empty, or the empty text.
std::string getQueryParamOrNill(const Request& r, std::initializer_list<std::string_view> keys);

// The first value of `key` in the query, or the empty text.
std::string QueryValue(const Request& r, std::string_view key);

// A version number from the query: empty text is none (-1); otherwise a
// decimal integer with an optional sign, or the conversion's error text.
struct VersionNumber {
  std::int64_t value = -1;
  std::optional<std::string> error;
};
VersionNumber ParseVersionNumber(const std::string& text);
// The version number of the query key "version" (-1 when absent); on a bad
// number answers 400 with the conversion's error and gives nothing.
std::optional<std::int64_t> VersionFromQuery(ResponseWriter& w, const Request& r);

}  // namespace http_interface
