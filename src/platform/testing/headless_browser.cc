/*
 * Starts a browser with a pipe in each direction and exchanges JSON messages with it, each ended
 * by a NUL byte. Every command goes through Call, which numbers it, writes it and reads until the
 * reply with that number arrives or the time limit passes. AttachToPage has to succeed before
 * Evaluate, WaitFor or Screenshot can address the page, because they send the session id it
 * stores. Bytes read past one reply stay in input_ for the next Call, so calls must not overlap.
 */
#include "platform/testing/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/base64/base64.h"
#include "platform/testing/child_process.h"

extern char** environ;

namespace platform::testing {

using namespace std::chrono_literals;

std::string FindHeadlessBrowser() {
  for (const char* path :
       {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell",
        "/usr/lib/chromium-headless-shell/chromium-headless-shell"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

HeadlessBrowser::HeadlessBrowser(const std::string& browser, const std::string& url,
                                 const std::filesystem::path& profile, int width, int height) {
  int to_browser[2], from_browser[2];
  // O_CLOEXEC keeps the original descriptors out of the browser; copies made by dup2 do not carry
  // the flag, so 3 and 4 survive the exec.
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return;
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    return;
  }
  std::vector<std::string> args = {
      browser,
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--user-data-dir=" + profile.string(),
      "--remote-debugging-pipe"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Through free numbers first, so the final dup2 never meets itself.
  posix_spawn_file_actions_adddup2(&actions, to_browser[0], 100);
  posix_spawn_file_actions_adddup2(&actions, from_browser[1], 101);
  // The browser reads commands from 3 and writes its replies and events to 4.
  posix_spawn_file_actions_adddup2(&actions, 100, 3);
  posix_spawn_file_actions_adddup2(&actions, 101, 4);
  posix_spawn_file_actions_addclose(&actions, 100);
  posix_spawn_file_actions_addclose(&actions, 101);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, browser.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  // The parent's copies of the browser's ends are closed by now, so once the browser is gone read
  // reports end of file and Call need not wait out its limit.
  to_ = to_browser[1];
  from_ = from_browser[0];
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    // Asks for an orderly exit while the pipes are still open; the reply is ignored, since
    // AwaitOrKill settles the matter either way.
    Call({{"method", "Browser.close"}}, 5s);
    AwaitOrKill(pid_, 5s);
  }
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

bool HeadlessBrowser::AttachToPage() {
  auto targets = Call({{"method", "Target.getTargets"}}, 10s);
  if (!targets || !targets->as_object().contains("result")) return false;
  for (const auto& info : targets->at("result").at("targetInfos").as_array()) {
    // Targets of other types are passed over and the first page is taken.
    if (info.at("type") != "page") continue;
    // With flatten, session messages travel over the same pipe as plain messages with a sessionId
    // member, which is the form Evaluate and Screenshot send.
    auto attached = Call({{"method", "Target.attachToTarget"},
                          {"params", {{"targetId", info.at("targetId")}, {"flatten", true}}}},
                         10s);
    if (!attached || !attached->as_object().contains("result")) return false;
    session_ = std::string(attached->at("result").at("sessionId").as_string());
    return true;
  }
  return false;
}

std::optional<boost::json::value> HeadlessBrowser::Evaluate(const std::string& expression) {
  auto reply = Call(
      {{"sessionId", session_},
       {"method", "Runtime.evaluate"},
       {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}},
      10s);
  // A command the browser rejects is answered with an error member in place of result.
  if (!reply || !reply->as_object().contains("result")) return std::nullopt;
  const auto& result = reply->at("result").as_object();
  // A script that throws still gets a result, marked by exceptionDetails.
  if (result.contains("exceptionDetails")) return std::nullopt;
  const auto* value = result.at("result").as_object().if_contains("value");
  // An undefined value has no value member; it becomes JSON null, which callers can tell from the
  // nullopt of a failure.
  if (!value) return boost::json::value();
  return *value;
}

std::string HeadlessBrowser::EvaluateText(const std::string& expression) {
  auto value = Evaluate(expression);
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

std::string HeadlessBrowser::Dom() { return EvaluateText("document.documentElement.outerHTML"); }

bool HeadlessBrowser::WaitFor(const std::string& expression, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The parentheses make !! cover the whole expression, and any truthy value becomes true: a
    // non-empty string counts, 0 does not. A failed evaluation counts as not yet true and is tried
    // again.
    auto value = Evaluate("!!(" + expression + ")");
    if (value && value->is_bool() && value->as_bool()) return true;
    // Checked after the evaluation, so even a limit of 0 gives one try. A slow Evaluate can
    // overrun the limit, having its own 10 s.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool HeadlessBrowser::Screenshot(const std::filesystem::path& file) {
  auto reply = Call({{"sessionId", session_},
                     {"method", "Page.captureScreenshot"},
                     {"params", {{"format", "png"}}}},
                    20s);
  if (!reply || !reply->as_object().contains("result")) return false;
  // The image arrives as base64 text inside the JSON reply.
  auto png = platform::base64::DecodeStd(reply->at("result").at("data").as_string());
  if (!png) return false;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << *png;
  return static_cast<bool>(out);
}

std::optional<boost::json::value> HeadlessBrowser::Call(boost::json::object message,
                                                        std::chrono::milliseconds limit) {
  if (to_ < 0 || from_ < 0) return std::nullopt;
  // Numbers are not reused within one object, so a late reply to a call that timed out cannot pass
  // for the answer to this one.
  const std::int64_t id = ++last_id_;
  message["id"] = id;
  std::string text = boost::json::serialize(message);
  text.push_back('\0');
  if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t end;
    // One read may bring several messages or part of one. Whole ones are taken off the front, and
    // those that are not this reply, such as events, are dropped; an unfinished tail waits for
    // more bytes.
    while ((end = input_.find('\0')) != std::string::npos) {
      std::string one = input_.substr(0, end);
      input_.erase(0, end + 1);
      boost::system::error_code ec;
      boost::json::value value = boost::json::parse(one, ec);
      if (!ec && value.is_object() && value.as_object().contains("id") &&
          value.at("id").to_number<std::int64_t>() == id) {
        return value;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed on each round, so a steady stream of events cannot extend the limit.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(from_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    input_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace platform::testing
