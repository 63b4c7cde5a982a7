// Pull (which files make up a version) and download (one store file, with
// HEAD and byte ranges).
#include <glog/logging.h>
#include <sys/stat.h>

#include "platform/budget/resource_budget.h"
#include "platform/http/serve_file.h"
#include "platform/json/json.h"
#include "registry/http_common/http_common.h"
#include "registry/http_interface/http_interface.h"
#include "registry/registry_logic/registry_logic.h"

namespace http_interface {

using http_common::OutputJsonError;

namespace {

constexpr std::string_view kDownloadPrefix = "/download/";

std::string DownloadUrl(const std::string& path) { return std::string(kDownloadPrefix) + path; }

// Fills `urls` with name -> download URL path; false when a listed file is
// missing from its shared directory.
bool SharedFileUrls(const std::vector<std::string>& names, const char* object_type,
                    boost::json::object& urls) {
  std::map<std::string, std::string> sorted;
  for (const std::string& name : names) {
    auto path = registry_logic::GetDownloadPath(object_type, name, "", 0);
    if (!path.ok()) {
      LOG(ERROR) << path.error->Text();
      return false;
    }
    sorted[name] = DownloadUrl(path.value);
  }
  urls = platform::json::ObjectFromMap(sorted);
  return true;
}

}  // namespace

void HandlePullVm(ResponseWriter& w, Request& r) {
  VLOG(2) << "starting function handle pull vm";
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    LOG(ERROR) << "no vm id in request";
    OutputJsonError(w, "must specify vm id in push request", 400);
    return;
  }
  std::string tag = QueryValue(r, "tag_name");
  std::optional<std::int64_t> number = VersionFromQuery(w, r);
  if (!number) return;
  VLOG(2) << "getting version for vm id " << id;
  auto version = registry_logic::GetVersion(id, tag, *number);
  if (!version.ok()) {
    LOG(ERROR) << version.error->Text();
    OutputJsonError(w, version.error->Text(), 404);
    return;
  }
  const registry_logic::VmVersion& v = version.value;
  VLOG(2) << "preparing download paths for version";
  auto config = registry_logic::GetDownloadPath("vm_file", v.ConfigFile, id, v.Number);
  auto nvram = registry_logic::GetDownloadPath("vm_file", v.NvRamFile, id, v.Number);
  if (!nvram.ok()) {
    LOG(ERROR) << nvram.error->Text();
    OutputJsonError(w, std::nullopt, 500);
    return;
  }
  boost::json::object images;
  boost::json::object state_files;
  if (!SharedFileUrls(v.Images, "image_file", images) ||
      !SharedFileUrls(v.StateFiles, "state_file", state_files)) {
    OutputJsonError(w, std::nullopt, 500);
    return;
  }
  boost::json::object body;
  body["number"] = v.Number;
  body["tag"] = v.Tag;
  body["config_file"] = DownloadUrl(config.value);
  body["nvram"] = DownloadUrl(nvram.value);
  body["images"] = std::move(images);
  body["state_files"] = std::move(state_files);
  http_common::OutputJsonSuccess(w, std::move(body));
  VLOG(2) << "successfully returned pull version to client";
}

void HandleDownload(ResponseWriter& w, Request& r) {
  VLOG(4) << "starting http download";
  // The router has already redirected paths with "." or ".." segments; the
  // store refuses anything outside its three directories.
  std::string path = r.path.size() > kDownloadPrefix.size() ? r.path.substr(kDownloadPrefix.size())
                                                            : std::string();
  // The file counts under the process's descriptor budget while this
  // download holds it; with none left the client is told to come back.
  platform::budget::ResourceBudget::Hold held = platform::budget::ResourceBudget::Process().Take(1);
  if (!held) {
    OutputJsonError(w, std::string(platform::budget::kNoDescriptorLeft), 503);
    return;
  }
  auto file = registry_logic::GetFile(path);
  if (!file.ok()) {
    LOG(ERROR) << file.error->text;
    OutputJsonError(w, file.error->text, 404);
    return;
  }
  auto size = file.value.Size();
  if (!size.ok()) {
    OutputJsonError(w, size.error->text, 400);
    return;
  }
  // A version directory (the path pulled for a missing NVRAM file) opens but
  // cannot be read; answer that instead of breaking off a declared body.
  struct stat info {};
  if (::fstat(file.value.fd(), &info) == 0 && S_ISDIR(info.st_mode)) {
    OutputJsonError(w, registry_logic::FileNotFoundError().Text(), 404);
    return;
  }
  // The recorded digest of the whole file, for a whole or a resumed
  // transfer alike (read, never computed here).
  auto digest = registry_logic::GetFileDigest(path);
  if (!digest.ok()) LOG(ERROR) << digest.error->text;
  if (digest.ok() && digest.value) w.Header().Set("Repr-Digest", digest.value->ReprDigest());
  if (r.method == "HEAD") {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(size.value));
    w.WriteHeader(200);
    return;
  }
  platform::http::ServeFile(w, r, file.value.fd(), size.value, std::nullopt,
                            "application/octet-stream");
  VLOG(4) << "download finished";
}

}  // namespace http_interface
