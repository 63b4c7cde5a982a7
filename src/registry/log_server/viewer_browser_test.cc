// The viewer page in a real browser (headless Chromium): lines posted before
// and while the page loads show up as text, and markup in a line is never
// interpreted. Skipped only when the browser is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "registry/log_server/testing_fixture.h"

// Handed to posix_spawn below, so the browser starts with the test's own environment.
extern char** environ;

namespace log_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string FindBrowser() {
  // Tried in order: the first path this process may execute wins, and an empty result makes the
  // test skip itself.
  for (const char* path :
       {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell",
        "/usr/lib/chromium-headless-shell/chromium-headless-shell"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Builds the JSON for one posted line. The machine name is fixed, which is why the assertions look
// for "(node1)" before the text. Serialising escapes the quotes in the content, so markup with
// attributes still travels as one valid JSON string.
std::string Body(const std::string& service, const std::string& content) {
  return boost::json::serialize(
      boost::json::object{{"machine_name", "node1"}, {"service", service}, {"content", content}});
}

// Headless Chromium driven over its DevTools pipe (fds 3 and 4): the page
// keeps an event stream open for good, so the browser is asked for its DOM
// while the stream runs instead of waiting for the page to settle.
class HeadlessBrowser {
 public:
  // Starts the browser with its command pipe on fd 3 and its reply pipe on fd 4. Nothing is thrown
  // when a pipe or the spawn fails: pid_ stays or becomes -1, so callers must check started()
  // before using the object.
  HeadlessBrowser(const std::string& browser, const std::string& url, const fs::path& profile) {
    int to_browser[2], from_browser[2];
    // Close-on-exec keeps the original pipe ends out of the browser; only the copies made by dup2
    // survive the exec.
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {browser,
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string(),
                                     "--remote-debugging-pipe",
                                     url};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so that vector must stay complete and unchanged
    // until posix_spawn has returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Through free numbers first, so the final dup2 never meets itself.
    posix_spawn_file_actions_adddup2(&actions, to_browser[0], 100);
    posix_spawn_file_actions_adddup2(&actions, from_browser[1], 101);
    // A dup2 onto the same number would leave close-on-exec set and the browser would lose the
    // pipe. Copying from 100 and 101 always makes a fresh descriptor without that flag.
    posix_spawn_file_actions_adddup2(&actions, 100, 3);
    posix_spawn_file_actions_adddup2(&actions, 101, 4);
    posix_spawn_file_actions_addclose(&actions, 100);
    posix_spawn_file_actions_addclose(&actions, 101);
    // The browser's own output is dropped, so it does not mix with the test's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, browser.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      // A failed spawn may leave the pid unspecified, and the destructor must not wait for or kill
      // an unrelated process.
      pid_ = -1;
    }
    // The child's pipe ends are closed here in the parent: while a copy of the write end stayed
    // open, read on from_ would never report the end after the browser exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    to_ = to_browser[1];
    from_ = from_browser[0];
  }

  // Asks the browser to close, then polls for up to about 5 s (100 waits of 50 ms) and kills it
  // only if it is still running. The reply does not matter, only the exit does.
  ~HeadlessBrowser() {
    if (pid_ > 0) {
      Call({{"method", "Browser.close"}}, 5s);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      // Zero means the child still runs. If the loop has already reaped it, this call returns -1
      // and no signal is sent.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  bool started() const { return pid_ > 0; }

  // Attaches to the page the browser opened.
  bool AttachToPage() {
    // Looks for the first target of type "page" and opens a session on it. Must succeed before
    // Dom(), which sends the session id stored here.
    auto targets = Call({{"method", "Target.getTargets"}}, 10s);
    if (!targets) return false;
    for (const auto& info : targets->at("result").at("targetInfos").as_array()) {
      if (info.at("type") != "page") continue;
      // With "flatten", messages for the page share this one pipe and carry a top-level sessionId,
      // as Dom() sends it.
      auto attached = Call({{"method", "Target.attachToTarget"},
                            {"params", {{"targetId", info.at("targetId")}, {"flatten", true}}}},
                           10s);
      if (!attached || !attached->as_object().contains("result")) return false;
      session_ = std::string(attached->at("result").at("sessionId").as_string());
      return true;
    }
    return false;
  }

  // The page's serialised DOM, or "" on failure.
  std::string Dom() {
    auto reply = Call({{"sessionId", session_},
                       {"method", "Runtime.evaluate"},
                       {"params", {{"expression", "document.documentElement.outerHTML"}}}},
                      10s);
    if (!reply) return "";
    // The outer "result" is the protocol's reply, the inner one describes the evaluated
    // expression, and its "value" holds the string.
    const auto* value = reply->at("result").at("result").as_object().if_contains("value");
    return value && value->is_string() ? std::string(value->as_string()) : "";
  }

 private:
  // Sends one command and waits for the reply with the same id. Events and late replies to earlier
  // calls that timed out are read and dropped. Returns nothing on a failed or short write, a
  // timeout, a read error or a closed pipe.
  std::optional<boost::json::value> Call(boost::json::object message, std::chrono::seconds limit) {
    const std::int64_t id = ++last_id_;
    message["id"] = id;
    std::string text = boost::json::serialize(message);
    // Messages on the pipe end with a zero byte, in both directions.
    text.push_back('\0');
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return std::nullopt;
    }
    // One deadline covers the whole call, so a steady flow of events cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t end;
      // One read may bring several messages or only part of one. Complete ones are taken out here;
      // an unfinished tail stays in input_ for the next read or the next call.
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
      // Rounded down to whole milliseconds, so less than 1 ms left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[65536];
      ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      input_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Positive only while a browser was spawned; started() and the destructor both rely on it.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::int64_t last_id_ = 0;
  std::string session_;
  std::string input_;
};

TEST(LogViewerBrowserTest, LinesAppearAsTextAndMarkupNeverRuns) {
  const std::string browser = FindBrowser();
  if (browser.empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  testing::LogServiceFixture fixture;
  ASSERT_EQ(fixture.Post("/log", Body("web", "posted-before-load")).status, 200);
  const std::string hostile =
      "<script>document.body.setAttribute('data-script','ran')</script>"
      "<img src=x onerror=\"document.body.setAttribute('data-img','ran')\">";
  ASSERT_EQ(fixture.Post("/log", Body("web", hostile)).status, 200);
  ASSERT_TRUE(fixture.WaitForLine("web", "posted-before-load"));

  // Lines keep arriving while the browser loads the page.
  std::atomic<bool> done{false};
  // Posts at most 400 lines, 50 ms apart, so for at least 20 s unless stopped earlier; that spans
  // the wait for the DOM below.
  std::thread poster([&] {
    for (int i = 0; !done && i < 400; ++i) {
      fixture.Post("/log", Body("web", "posted-during-load-" + std::to_string(i)));
      std::this_thread::sleep_for(50ms);
    }
  });
  fs::path profile = fixture.base() / "profile";
  fs::create_directories(profile);
  std::string dom;
  {
    // The inner scope ends the browser before the posting thread is stopped; dom is declared
    // outside so the checks can still read it.
    HeadlessBrowser chromium(browser, fixture.Url("/log/streamer?service=web"), profile);
    ASSERT_TRUE(chromium.started());
    ASSERT_TRUE(chromium.AttachToPage());
    // Until lines posted after the page connected have arrived (20 s at most).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // A failed read yields an empty string, which lacks the marker and so simply leads to another
    // try.
    do {
      std::this_thread::sleep_for(200ms);
      dom = chromium.Dom();
    } while (dom.find("posted-during-load-") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
  }
  // The thread sees the flag after its current post and sleep, so the join is short.
  done = true;
  poster.join();

  // Fatal, because without the container of the lines the searches for absent markup would pass on
  // an empty DOM.
  ASSERT_NE(dom.find("<div id=\"lines\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<p>Log file created at: "), std::string::npos) << dom;
  EXPECT_NE(dom.find("(node1) posted-before-load </p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("(node1) posted-during-load-"), std::string::npos) << dom;
  // The markup arrived as text and nothing in it ran.
  EXPECT_NE(dom.find("&lt;script&gt;document.body.setAttribute('data-script','ran')"
                     "&lt;/script&gt;&lt;img src=x onerror=\"document.body.setAttribute("
                     "'data-img','ran')\"&gt;"),
            std::string::npos)
      << dom;
  // Serialised text writes "<" as "&lt;", so a literal "<img" could only come from a real element.
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  // A set attribute is serialised as name="value". The posted line spells it 'data-img','ran', so
  // its text cannot match this search.
  EXPECT_EQ(dom.find("data-img=\"ran\""), std::string::npos);
  EXPECT_EQ(dom.find("data-script=\"ran\""), std::string::npos);
}

}  // namespace
}  // namespace log_server
