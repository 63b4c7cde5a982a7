// The push check: which of a new version's image and state files the
// registry already holds. Only the parts' names matter here (and the tag's
// content), so the body is read part by part and every other byte is passed
// over as it arrives: nothing is kept in memory beyond the names and nothing
// goes to disk, however large the parts a client sends.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/multipart/multipart.h"
#include "registry/http_common/http_common.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/push_status.h"
#include "registry/registry_logic/registry_logic.h"

namespace http_interface {

namespace {

constexpr char kNoVmId[] = "must specify vm id in push request";
// A tag longer than this is not read; the check then runs without a tag.
constexpr std::size_t kMaxTagBytes = 24576;
// What one check may hold: file parts, and bytes of their names (and digest
// statements) together.
// Beyond either the body counts as malformed.
constexpr std::size_t kMaxFileParts = 10000;
constexpr std::size_t kMaxNameBytes = 1024 * 1024;
constexpr char kReprDigest[] = "Repr-Digest";

// The names (and content sizes) of the version's files and the tag, as the
// body lists them.
struct CheckRequest {
  std::string tag;
  std::vector<registry_logic::FileHeader> images;
  std::vector<registry_logic::FileHeader> state_files;
};

// Reads the current part to its end, keeping up to `keep` bytes in `kept`
// (when given). Returns the part's size; `overflow` tells that more than
// `keep` bytes came.
std::int64_t ConsumePart(platform::multipart::Reader& reader, std::string* kept, std::size_t keep,
                         bool& overflow, std::error_code& error) {
  char buffer[16 * 1024];
  std::int64_t size = 0;
  overflow = false;
  for (;;) {
    std::size_t n = reader.Read(buffer, sizeof buffer, error);
    if (error || n == 0) return size;
    size += static_cast<std::int64_t>(n);
    if (kept == nullptr || overflow) continue;
    if (kept->size() + n > keep) {
      overflow = true;
      kept->clear();
      continue;
    }
    kept->append(buffer, n);
  }
}

// The parts of the body, or the error that made it unreadable.
std::optional<CheckRequest> ReadCheckRequest(Request& r, std::error_code& error) {
  std::string boundary =
      platform::multipart::BoundaryFromContentType(r.headers.Get("Content-Type"), error);
  if (error) return std::nullopt;
  platform::multipart::Reader reader(*r.body, boundary);
  CheckRequest request;
  std::size_t file_parts = 0;
  std::size_t name_bytes = 0;
  platform::multipart::Part part;
  while (reader.NextPart(part, error)) {
    // Only parts with a form name and a file name count.
    if (part.form_name.empty() || part.filename.empty()) continue;
    if (++file_parts > kMaxFileParts || (name_bytes += part.filename.size()) > kMaxNameBytes) {
      error = platform::multipart::Errc::kMessageTooLarge;
      return std::nullopt;
    }
    bool overflow = false;
    if (part.form_name == "tag") {
      std::string tag;
      ConsumePart(reader, &tag, kMaxTagBytes, overflow, error);
      if (error) return std::nullopt;
      if (overflow) {
        LOG(ERROR) << "tag part longer than " << kMaxTagBytes << " bytes ignored";
        continue;
      }
      request.tag = std::move(tag);
      continue;
    }
    std::vector<registry_logic::FileHeader>* list = nullptr;
    if (part.form_name == "image_files") list = &request.images;
    if (part.form_name == "state_files") list = &request.state_files;
    if (list == nullptr) continue;  // the reader passes over the part's body
    std::int64_t size = ConsumePart(reader, nullptr, 0, overflow, error);
    if (error) return std::nullopt;
    // Of the part's own headers only a digest statement is kept, counted
    // with the names.
    registry_logic::FileHeader header{std::move(part.filename), size, {}};
    for (const std::string& value : part.headers.Values(kReprDigest)) {
      if ((name_bytes += value.size()) > kMaxNameBytes) {
        error = platform::multipart::Errc::kMessageTooLarge;
        return std::nullopt;
      }
      header.Header.emplace_back(kReprDigest, value);
    }
    list->push_back(std::move(header));
  }
  if (error) return std::nullopt;
  return request;
}

}  // namespace

void HandleHeadPushVm(ResponseWriter& w, Request& r) {
  LOG(INFO) << "starting head request";
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    http_common::OutputJsonError(w, kNoVmId, 400);
    return;
  }
  LOG(INFO) << "starting upload for " << id;
  VLOG(2) << "parsing multipart upload form";
  std::error_code error;
  std::optional<CheckRequest> request = ReadCheckRequest(r, error);
  if (!request) {
    LOG(ERROR) << error.message();
    http_common::OutputJsonError(w, std::nullopt, 500);
    return;
  }

  auto response = registry_logic::CheckVersionCreationRequest(
      id, request->tag, request->state_files, request->images, UploadHearbeat);
  if (!response.ok()) {
    http_common::OutputJsonError(w, response.error->Text(), PushCheckStatus(*response.error));
    return;
  }
  http_common::OutputJsonSuccess(w, registry_logic::ToJson(response.value));
}

}  // namespace http_interface
