// Handlers that serve the embedded pages. The page is decompressed while it
// is copied, so every client gets plain text/html.
#pragma once

#include <string_view>

#include "platform/http/http.h"
#include "registry/assets/assets.h"

namespace assets {

// Opens `name` in `fs`; on success sets Content-Type "text/html", answers
// 200 with the whole page and returns none. On an Open failure nothing is
// written and the error is returned, for the caller's own failure reply.
MaybeError ServePage(const FS& fs, std::string_view name, platform::http::ResponseWriter& writer);
// The same with another Content-Type (a script, a style sheet). Headers the
// caller set before stay.
MaybeError ServeAsset(const FS& fs, std::string_view name, std::string_view content_type,
                      platform::http::ResponseWriter& writer);

// GET "/": the index page; a page that cannot be opened gives the plain-text
// "Internal Server Error" with status 500.
void ServeIndexPage(const FS& fs, platform::http::ResponseWriter& writer);
void HandleIndexPage(platform::http::ResponseWriter& writer, platform::http::Request& request);

// GET "/log/streamer": the log viewer; a page that cannot be opened gives
// the log service's "FAIL" envelope with status 200.
void ServeViewerPage(const FS& fs, platform::http::ResponseWriter& writer);
void HandleViewerPage(platform::http::ResponseWriter& writer, platform::http::Request& request);

}  // namespace assets
