// The push itself, streamed part by part into a VersionBuilder (the push
// check is in push_check.cc).
#include <glog/logging.h>

#include <exception>
#include <optional>

#include "platform/multipart/multipart.h"
#include "registry/http_common/http_common.h"
#include "registry/http_interface/heartbeat.h"
#include "registry/http_interface/http_interface.h"
#include "registry/http_interface/push_status.h"
#include "registry/registry_logic/registry_logic.h"

namespace http_interface {

using http_common::OutputJsonError;

namespace {

constexpr char kNoVmIdInPush[] = "must specify vm id in push request";

// Hands a part's body to the builder without copying it anywhere first.
class PartStream : public registry_logic::BodyStream {
 public:
  explicit PartStream(platform::http::BodyReader& body) : body_(body) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
    return body_.Read(buffer, size, error);
  }

 private:
  platform::http::BodyReader& body_;
};

registry_logic::FileHeader HeaderOf(const std::string& filename, std::int64_t size,
                                    const platform::http::Headers& headers) {
  return registry_logic::FileHeader{filename, size, headers.All()};
}

std::uint64_t DeclaredLength(const Request& r) {
  return r.content_length && *r.content_length >= 0 ? static_cast<std::uint64_t>(*r.content_length)
                                                    : 0;
}

// Reads the parts of the push body into the builder until the body ends or
// the upload fails (the builder then remembers the failure).
void ReceiveParts(Request& r, const std::string& boundary,
                  registry_logic::VersionBuilder& builder) {
  platform::multipart::Reader reader(*r.body, boundary);
  PartStream stream(reader.PartBody());
  platform::multipart::Part part;
  while (true) {
    std::error_code error;
    if (!reader.NextPart(part, error)) {
      if (error) {
        LOG(ERROR) << "reading push body of " << builder.vmId() << ": " << error.message();
        builder.MarkFailed();
      }
      return;
    }
    if (part.form_name.empty() || part.filename.empty()) continue;
    registry_logic::UploadedFile file{HeaderOf(part.filename, 0, part.headers), &stream};
    bool written;
    if (part.form_name == "vm_files") {
      written = builder.WriteVmFile(file);
    } else if (part.form_name == "image_files") {
      written = builder.WriteImageFile(file);
    } else if (part.form_name == "state_files") {
      written = builder.WriteStateFile(file);
    } else {
      continue;
    }
    if (!written) return;
  }
}

// The status of a push refused before its body is read: 503 when the store
// lock was not free in time (the client may try again later), else 400.
int RefusalStatus(const registry_logic::Error& refusal) {
  return registry_logic::IsStoreBusy(refusal) ? 503 : 400;
}

}  // namespace

void HandlePushMulti(ResponseWriter& w, Request& r) {
  LOG(INFO) << "handling push vm version";
  std::string id = QueryValue(r, "id");
  if (id.empty()) {
    OutputJsonError(w, kNoVmIdInPush, 400);
    return;
  }
  std::string tag = QueryValue(r, "tag");

  std::uint64_t length = DeclaredLength(r);
  std::uint64_t free_space = http_common::GetFreeDiskSpaceInBytes();
  VLOG(5) << "free space:" << free_space;
  if (length > free_space) {
    LOG(ERROR) << "insufficient space " << free_space << " for " << length << " of " << id;
    OutputJsonError(w, "not enough disk space", 507);
    return;
  }

  registry_logic::VersionBuilder builder(UploadHearbeat);
  std::optional<registry_logic::Error> refused = builder.InitVersion(id, tag);
  if (refused) {
    OutputJsonError(w, refused->Text(), RefusalStatus(*refused));
  } else {
    std::error_code error;
    std::string boundary =
        platform::multipart::BoundaryFromContentType(r.headers.Get("Content-Type"), error);
    if (error) {
      LOG(ERROR) << "push body of " << id << " is not multipart: " << error.message();
      builder.MarkFailed();
    } else {
      // Stopped (and joined) before Finish: no touch of the progress file
      // can follow the commit or discard.
      Heartbeat heartbeat(UploadHearbeat, [&builder] {
        if (auto touch_error = builder.UpdateInProgress()) {
          LOG(ERROR) << "heartbeat of " << builder.vmId() << ": " << touch_error->text;
        }
      });
      try {
        ReceiveParts(r, boundary, builder);
      } catch (const std::exception& e) {
        // Finish must still run, or the temporary version would block the
        // template until it goes stale.
        LOG(ERROR) << "push of " << id << " failed: " << e.what();
        builder.MarkFailed();
      }
      heartbeat.Stop();
    }
  }

  auto finished = builder.Finish();
  if (refused) return;
  if (finished) {
    OutputJsonError(w, finished->Text(), PushStatus(*finished));
    return;
  }
  http_common::OutputJsonSuccess(w);
}

}  // namespace http_interface
