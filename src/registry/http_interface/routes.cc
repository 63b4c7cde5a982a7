/*
 * Ties the registry's paths and methods to their handlers and holds what the handlers share: the
 * version text and the reading of query parameters. SetVersion and Version reach the text through
 * one mutex. VersionFromQuery chains QueryValue and ParseVersionNumber and answers a bad number
 * itself.
 */
#include <glog/logging.h>

#include <charconv>
#include <mutex>

#include "registry/http_common/http_common.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/push_limit.h"

namespace http_interface {

namespace {
std::mutex version_mutex;
// The string is created at first use, so it exists however early SetVersion is called. Callers
// must hold version_mutex for as long as they use the reference.
std::string& VersionText() {
  static std::string version;
  return version;
}
}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(version_mutex);
  VersionText() = std::move(version);
}

// Returns a copy made under the lock, so a later SetVersion cannot change what the caller holds.
std::string Version() {
  std::lock_guard lock(version_mutex);
  return VersionText();
}

std::string QueryValue(const Request& r, std::string_view key) {
  auto it = r.query.find(std::string(key));
  return it == r.query.end() ? std::string() : it->second;
}

// The order of `keys` is their precedence. A key that is present but empty is passed over like a
// missing one.
std::string getQueryParamOrNill(const Request& r, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = QueryValue(r, key);
    if (!value.empty()) return value;
  }
  return {};
}

// Empty text is no error and leaves the number at its default. "+5" gives 5 and "-3" gives -3;
// "12a" is refused because parsing stops before the end, and "+" because no digit is left.
VersionNumber ParseVersionNumber(const std::string& text) {
  VersionNumber number;
  if (text.empty()) return number;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars accepts a leading '-' only; "+-1" or "++1" stay refused.
  bool signed_twice = text.front() == '+' && !digits.empty() && digits.front() == '-';
  // Tested before the syntax: from_chars reads all the digits of a number that is too large, so
  // "99999999999999999999x" is reported as out of range.
  if (ec == std::errc::result_out_of_range) {
    number.error = "parsing \"" + text + "\": value out of range";
  } else if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
             signed_twice) {
    number.error = "parsing \"" + text + "\": invalid syntax";
  } else {
    number.value = value;
  }
  return number;
}

// An empty result means the 400 reply is already written; the caller must only return.
std::optional<std::int64_t> VersionFromQuery(ResponseWriter& w, const Request& r) {
  VersionNumber number = ParseVersionNumber(QueryValue(r, "version"));
  if (number.error) {
    http_common::OutputJsonError(w, number.error, 400);
    return std::nullopt;
  }
  return number.value;
}

void RegistryServer::RegisterRoutes(platform::router::Router& router) const {
  router.HandleFunc("/registry/status", HandleStatus).Methods({"GET"});
  router.HandleFunc("/registry/vm/head", HandleHeadPushVm).Methods({"POST"}).Name("head_push_vm");
  router.HandleFunc("/registry/vm", HandleGetRegistryVM).Methods({"GET"}).Name("list_vms");
  router.HandleFunc("/registry/vm/info", HandleVMInfo).Methods({"GET"}).Name("vm_info");
  // One count for the process, whichever listener a push comes through.
  static PushLimit pushes(DefaultMaxPushes(), platform::budget::ResourceBudget::Process());
  // The wrapped handler keeps a pointer to `pushes`, which must therefore outlive the router;
  // being static, it lasts until the process ends.
  router.HandleFunc("/registry/vm", pushes.Wrap(HandlePushMulti)).Methods({"POST"}).Name("push_vm");
  router.HandleFunc("/registry/vm", HandleDelete).Methods({"DELETE"}).Name("delete_vm");
  router.HandleFunc("/registry/pull", HandlePullVm).Methods({"GET"}).Name("pull_vm");
  router.PathPrefix("/download/")
      .HandlerFunc(HandleDownload)
      .Methods({"GET", "HEAD"})
      .Name("download_vm");
  router.HandleFunc("/registry/revert", HandleRevert).Methods({"DELETE"}).Name("revert");
  router.HandleFunc("/registry/disk", HandleDiskInfo).Methods({"GET"}).Name("get_disk_info");
  router.HandleFunc("/registry/apiVersion", HandleGetApiVersion)
      .Methods({"GET"})
      .Name("api_version");
  router.HandleFunc("/", HandleIndex).Methods({"GET"}).Name("index");
}

void RegistryServer::RegisterRoutesV2(platform::router::Router& router) const {
  router.HandleFunc("/registry/v2/vm", HandleGetRegistryVM_V2).Methods({"GET"}).Name("v2_list_vms");
}

}  // namespace http_interface
