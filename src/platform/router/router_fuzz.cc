// Path cleaning and routing on arbitrary request paths: no crash, the clean
// form is a fixed point, and every answer is one of the router's outcomes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http/testing/recorder.h"
#include "platform/router/router.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Built once and kept for the whole run. The routes cover an exact path, a prefix, the root and a
// sub-router, with and without method limits, so that 200, 404 and 405 can all be reached.
const platform::router::Router& TestRouter() {
  static auto* router = [] {
    auto* r = new platform::router::Router;
    auto ok = [](ResponseWriter& w, Request&) { w.Write("ok"); };
    r->HandleFunc("/registry/vm", ok).Methods({"GET", "POST"});
    r->PathPrefix("/download/").HandlerFunc(ok).Methods({"GET", "HEAD"});
    r->HandleFunc("/", ok).Methods({"GET"});
    r->PathPrefix("/admin").Subrouter().HandleFunc("/v1/x", ok);
    r->Use([](platform::http::Handler next) { return next; });
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string clean = platform::router::CleanPath(input);
  if (clean.empty() || clean[0] != '/' || platform::router::CleanPath(clean) != clean) abort();
  // Finds dot elements and double slashes inside the path; a trailing "/." or "/.." is caught by
  // the fixed-point check above, since cleaning would change it.
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos) {
    abort();
  }

  // The first line feed parts method from target: "PUT\nregistry/vm" becomes PUT on "/registry/vm"
  // and gets 405. Without one, the whole input is the target of a GET.
  std::size_t split = input.find('\n');
  std::string method = split == std::string::npos ? "GET" : input.substr(0, split);
  std::string target = split == std::string::npos ? input : input.substr(split + 1);
  platform::http::testing::TestRequest request(method, "/" + target);
  platform::http::testing::Recorder recorder;
  TestRouter().ServeHTTP(recorder, request.request);
  int status = recorder.Status();
  if (status != 200 && status != 301 && status != 404 && status != 405) abort();
  if (status == 301) {
    std::string location = recorder.SentHeader().Get("Location");
    // A line break here would let a request path add header lines to the response.
    if (location.find_first_of("\r\n") != std::string::npos) abort();
  }
  return 0;
}
