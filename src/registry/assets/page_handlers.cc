/*
 * Sends pages from the in-memory file system as HTTP replies, copied through a 4 KiB buffer. The
 * Handle functions pass the built-in pages to the Serve functions, which turn a failed open into a
 * failure reply of their own. Both go through ServePage to ServeAsset, which opens the page before
 * it touches the reply.
 */
#include "registry/assets/page_handlers.h"

#include <glog/logging.h>

#include <array>

namespace assets {

MaybeError ServePage(const FS& fs, std::string_view name, platform::http::ResponseWriter& writer) {
  return ServeAsset(fs, name, "text/html", writer);
}

MaybeError ServeAsset(const FS& fs, std::string_view name, std::string_view content_type,
                      platform::http::ResponseWriter& writer) {
  OpenResult opened = fs.Open(name);
  // Returning before any header is set leaves the caller free to choose status and body.
  if (opened.error) return opened.error;
  writer.Header().Set("Content-Type", content_type);
  writer.WriteHeader(200);
  std::array<char, 4096> buffer;
  for (;;) {
    ReadResult read = opened.file->Read(buffer);
    // The bytes are written before the error is looked at, since the last ones may come together
    // with end-of-file.
    if (read.count > 0 && !writer.Write(std::string_view(buffer.data(), read.count))) break;
    if (IsEndOfFile(read.error)) break;
    if (read.error) {
      // The header is gone already; the client sees a short page.
      LOG(ERROR) << "serving page " << name << ": " << read.error->text;
      break;
    }
  }
  opened.file->Close();
  // Also reached after a failed read: the reply has begun, so the caller must not start another.
  return std::nullopt;
}

void ServeIndexPage(const FS& fs, platform::http::ResponseWriter& writer) {
  if (auto error = ServePage(fs, "index.html", writer)) {
    LOG(ERROR) << "index page: " << error->text;
    platform::http::PlainError(writer, "Internal Server Error", 500);
  }
}

void HandleIndexPage(platform::http::ResponseWriter& writer, platform::http::Request&) {
  ServeIndexPage(Assets(), writer);
}

void ServeViewerPage(const FS& fs, platform::http::ResponseWriter& writer) {
  if (auto error = ServePage(fs, "viewer.html", writer)) {
    LOG(ERROR) << "viewer page: " << error->text;
    // The log service's envelope; a fixed text, so it is written as such.
    writer.Header().Set("Content-Type", "application/json");
    writer.WriteHeader(200);
    writer.Write("{\"status\":\"FAIL\",\"body\":null,\"message\":\"Internal server error\"}\n");
  }
}

void HandleViewerPage(platform::http::ResponseWriter& writer, platform::http::Request&) {
  ServeViewerPage(Assets(), writer);
}

}  // namespace assets
