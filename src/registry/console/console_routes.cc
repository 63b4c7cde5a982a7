/*
 * Binds the console's URLs to their handlers on the router it is given. The page, script and style
 * sheet come from one table of embedded files and pass through a handler that puts the policy
 * headers on the reply before the file is served. The bare path answers with a redirect, and the
 * two summary routes go straight to their own handlers without those page headers.
 */
#include "registry/console/console_routes.h"

#include <glog/logging.h>

#include <span>
#include <string>

#include "registry/assets/embedded.h"
#include "registry/assets/page_handlers.h"
#include "registry/console/console_api.h"

namespace assets {
// Generated from pages/ by the build (embed_assets -table Console).
extern const EmbeddedPage kConsolePages[];
extern const std::size_t kConsolePageCount;
}  // namespace assets

namespace console {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

void SetPageHeaders(ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Security-Policy", kContentSecurityPolicy);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  // Small files; a new build's page is taken at once.
  h.Set("Cache-Control", "no-cache");
}

// The name and type are moved into the handler, because it runs long after the registering call
// has returned.
platform::http::Handler ServeFile(std::string name, std::string content_type) {
  return [name = std::move(name), content_type = std::move(content_type)](ResponseWriter& w,
                                                                          Request&) {
    SetPageHeaders(w);
    if (auto error = assets::ServeAsset(ConsolePages(), name, content_type, w)) {
      LOG(ERROR) << "console page " << name << ": " << error->text;
      platform::http::PlainError(w, "Internal Server Error", 500);
    }
  };
}

}  // namespace

const assets::FS& ConsolePages() {
  // Built on the first call and then shared by later ones; the span takes its length from the
  // count, which must match the table.
  static const assets::FS pages(
      std::span<const assets::EmbeddedPage>(assets::kConsolePages, assets::kConsolePageCount));
  return pages;
}

void RegisterConsole(platform::router::Router& router) {
  router
      .HandleFunc("/console",
                  [](ResponseWriter& w, Request&) {
                    w.Header().Set("Location", "/console/");
                    // The page names its script as "console.js", which a browser resolves to
                    // /console/console.js only when the page's own address ends in a slash.
                    w.WriteHeader(301);
                  })
      .Methods({"GET"});
  router.HandleFunc("/console/", ServeFile("index.html", "text/html; charset=utf-8"))
      .Methods({"GET"});
  router
      .HandleFunc("/console/console.js", ServeFile("console.js", "text/javascript; charset=utf-8"))
      .Methods({"GET"});
  router.HandleFunc("/console/console.css", ServeFile("console.css", "text/css; charset=utf-8"))
      .Methods({"GET"});
  router.HandleFunc("/console/api/templates", HandleTemplates).Methods({"GET"});
  router.HandleFunc("/console/api/space", HandleSpace).Methods({"GET"});
}

}  // namespace console
