// The viewer page in a real browser (headless Chromium): lines posted before
// and while the page loads show up as text, and markup in a line is never
// interpreted. Skipped only when the browser is not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "platform/testing/headless_browser.h"
#include "registry/log_server/testing_fixture.h"

namespace log_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the JSON for one posted line. The machine name is fixed, which is why the assertions look
// for "(node1)" before the text. Serialising escapes the quotes in the content, so markup with
// attributes still travels as one valid JSON string.
std::string Body(const std::string& service, const std::string& content) {
  return boost::json::serialize(
      boost::json::object{{"machine_name", "node1"}, {"service", service}, {"content", content}});
}

TEST(LogViewerBrowserTest, LinesAppearAsTextAndMarkupNeverRuns) {
  const std::string browser = platform::testing::FindHeadlessBrowser();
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
    platform::testing::HeadlessBrowser chromium(browser, fixture.Url("/log/streamer?service=web"),
                                                profile);
    ASSERT_TRUE(chromium.started());
    ASSERT_TRUE(chromium.AttachToPage());
    // Until lines posted after the page connected have arrived (20 s at most).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      std::this_thread::sleep_for(200ms);
      dom = chromium.Dom();
    } while (dom.find("posted-during-load-") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
  }
  done = true;
  poster.join();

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
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("data-img=\"ran\""), std::string::npos);
  EXPECT_EQ(dom.find("data-script=\"ran\""), std::string::npos);
}

}  // namespace
}  // namespace log_server
