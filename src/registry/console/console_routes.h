// The operator's console: a read-only page at /console/ that shows the
// templates, where the disk went and how the server is doing. It is served
// on the internal listener only (beside /metrics), so the public route table
// and the permission catalogue stay as they are; the page reads the same
// listener's registry routes, /metrics and the two summaries below, all
// same-origin. Its script and style sheet are separate embedded files, so
// the page's policy can forbid every inline and foreign script.
#pragma once

#include <string_view>

#include "platform/router/router.h"
#include "registry/assets/assets.h"

namespace console {

// What the console's pages may load and reach: only files of this origin,
// no inline script or style, no framing, no plugins, no forms.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The console's embedded files: "index.html", "console.js", "console.css".
const assets::FS& ConsolePages();

// On `router` (the internal one): GET /console (a redirect to /console/),
// GET /console/ (the page), GET /console/console.js and /console/console.css,
// and the summaries of console_api.h under /console/api/.
void RegisterConsole(platform::router::Router& router);

}  // namespace console
