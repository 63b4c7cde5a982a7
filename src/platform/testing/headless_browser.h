// Headless Chromium (chromium-headless-shell) for tests that check a page in
// a real browser, driven over its DevTools pipe (descriptors 3 and 4). Pages
// that keep a stream open never settle, so the DOM is asked for while they
// run instead of waiting for a load to finish.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::testing {

// The browser's path, or "" when it is not installed.
std::string FindHeadlessBrowser();

class HeadlessBrowser {
 public:
  // Starts `browser` on `url` with a fresh profile in `profile` and a
  // window of the given size. The sandbox is switched off only when the
  // test runs as root (where Chromium refuses to start with it).
  HeadlessBrowser(const std::string& browser, const std::string& url,
                  const std::filesystem::path& profile, int width = 1280, int height = 900);
  // Closes the browser (killed when it does not end within 5 s).
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool started() const { return pid_ > 0; }

  // Attaches to the page the browser opened.
  bool AttachToPage();

  // The value of a JavaScript expression in the page (promises awaited), or
  // nothing when it could not be evaluated or threw.
  std::optional<boost::json::value> Evaluate(const std::string& expression);
  // The expression's value as text ("" when it is not a string).
  std::string EvaluateText(const std::string& expression);
  // The page's serialised DOM, or "" on failure.
  std::string Dom();
  // Evaluates `expression` every 100 ms until it is true or `limit` passes.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds limit);
  // Saves what the page shows as a PNG file; false on failure.
  bool Screenshot(const std::filesystem::path& file);

 private:
  std::optional<boost::json::value> Call(boost::json::object message,
                                         std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::int64_t last_id_ = 0;
  std::string session_;
  std::string input_;
};

}  // namespace platform::testing
