// The console's routes through the router: its three files with their types
// and policy, the redirect, and the two summaries over a small store.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "platform/http/testing/recorder.h"
#include "registry/console/console_api.h"
#include "registry/console/console_routes.h"
#include "registry/registry_logic/list_cache.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace console {
namespace {

using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;

// Runs one request through the router and returns what was recorded. The Content-Type set
// beforehand stands in for the router's middleware, so a handler that fails to replace it shows up
// in the type checks.
Recorder Serve(const platform::router::Router& router, const std::string& method,
               const std::string& target) {
  TestRequest request(method, target);
  Recorder writer;
  writer.Header().Set("Content-Type", "application/json");  // as the router's middleware
  router.ServeHTTP(writer, request.request);
  return writer;
}

// Reads an embedded file in full, looping because one read may return fewer bytes than asked for.
// A read error ends the loop and the text is cut to the bytes received, so a failure shows as a
// shorter text in the caller's comparison.
std::string FileText(const std::string& name) {
  assets::OpenResult opened = ConsolePages().Open(name);
  EXPECT_FALSE(opened.error) << name;
  if (opened.error) return "";
  std::string text(static_cast<std::size_t>(opened.file->Size()), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    auto read = opened.file->Read(std::span<char>(text.data() + done, text.size() - done));
    done += read.count;
    if (read.error) break;
  }
  text.resize(done);
  return text;
}

TEST(ConsoleRoutesTest, FilesWithTheirTypesAndAPolicyThatForbidsInlineScript) {
  platform::router::Router router;
  RegisterConsole(router);
  struct Case {
    const char* target;
    const char* type;
    const char* file;
  };
  const Case cases[] = {
      {"/console/", "text/html; charset=utf-8", "index.html"},
      {"/console/console.js", "text/javascript; charset=utf-8", "console.js"},
      {"/console/console.css", "text/css; charset=utf-8", "console.css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder reply = Serve(router, "GET", c.target);
    EXPECT_EQ(reply.Status(), 200);
    // The whole list of values is compared, so a handler that added its type beside the preset
    // application/json, instead of replacing it, would fail here.
    EXPECT_EQ(reply.SentHeader().Values("Content-Type"), std::vector<std::string>{c.type});
    EXPECT_EQ(reply.SentHeader().Get("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(reply.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.body, FileText(c.file));
    // Nothing is fetched from another host (the SVG namespace is a name,
    // not an address).
    std::string text =
        std::regex_replace(reply.body, std::regex("http://www\\.w3\\.org/2000/svg"), "");
    EXPECT_EQ(text.find("http://"), std::string::npos);
    EXPECT_EQ(text.find("https://"), std::string::npos);
    EXPECT_EQ(text.find("//cdn"), std::string::npos);
  }
  Recorder moved = Serve(router, "GET", "/console");
  EXPECT_EQ(moved.Status(), 301);
  EXPECT_EQ(moved.SentHeader().Get("Location"), "/console/");
  // The path is known but registered for GET only, hence 405; the unknown file on the next line
  // matches no route at all, hence 404.
  EXPECT_EQ(Serve(router, "POST", "/console/").Status(), 405);
  EXPECT_EQ(Serve(router, "GET", "/console/other.js").Status(), 404);
}

// The page holds no script or style of its own, and the script never turns
// text into markup.
TEST(ConsoleRoutesTest, ScriptIsSeparateAndInsertsTextOnly) {
  const std::string page = FileText("index.html");
  std::smatch match;
  // Group 1 holds the tag's attributes and group 2 its content; [\s\S] is used because a dot does
  // not match line breaks, and the lazy repeat stops at the first closing tag.
  const std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)");
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script);
       it != std::sregex_iterator(); ++it, ++scripts) {
    EXPECT_NE((*it)[1].str().find("src=\"console.js\""), std::string::npos) << (*it)[0];
    EXPECT_EQ((*it)[2].str(), "");
  }
  // Without this count the loop above would pass on a page in which the pattern matched nothing.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)")));  // no onclick=
  const std::string js = FileText("console.js");
  // This is a plain text search, so even a comment in the script that mentions one of these words
  // fails the test.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                           "eval(", "new Function", "setAttribute('on", "setAttribute(\"on"}) {
    EXPECT_EQ(js.find(sink), std::string::npos) << sink;
  }
}

class ConsoleApiTest : public ::testing::Test {
 protected:
  // The two caches are reached through static accessors and can outlast a test, while the store is
  // new for each one. Sizes cached earlier under the same ids would otherwise be able to leak in,
  // so a test that uses ids other than "a" and "b" has to add them here.
  void SetUp() override {
    for (const char* id : {"a", "b"})
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
    registry_logic::ListCache::Instance().Clear();
    RegisterConsole(router);
  }
  // Unwraps the reply's envelope and returns its "body" value. Text that is not JSON makes the
  // parser throw, which fails the test.
  boost::json::value Body(const std::string& target) {
    Recorder reply = Serve(router, "GET", target);
    EXPECT_EQ(reply.Status(), 200);
    boost::json::value parsed = boost::json::parse(reply.body);
    EXPECT_EQ(parsed.at("status"), "OK");
    return parsed.at("body");
  }
  storage_driver::testing::TempStore store;
  platform::router::Router router;
};

// The store holds shared.img (1000 bytes), used by both versions of "a" and by "b", and a.img (10
// bytes), used only by version 1 of "a".
TEST_F(ConsoleApiTest, TemplateRowsAndSpace) {
  store.Image("shared.img", 1000);
  store.Image("a.img", 10);
  store.Version("a", "0", "alpha", {"shared.img"}, {}, "v1");
  store.Version("a", "1", "alpha", {"shared.img", "a.img"}, {}, "v2");
  store.Version("b", "0", "beta", {"shared.img"});

  boost::json::value rows = Body("/console/api/templates");
  // An ASSERT, since the rows are indexed right after it.
  ASSERT_EQ(rows.as_array().size(), 2u);
  const auto& a = rows.at(0).as_object();
  EXPECT_EQ(a.at("id"), "a");
  EXPECT_EQ(a.at("name"), "alpha");
  // 1000 + 10: shared.img counts once although both versions use it, otherwise the sum would be
  // 2010.
  EXPECT_EQ(a.at("size"), 1010);
  EXPECT_EQ(a.at("versions"), 2);
  EXPECT_EQ(a.at("latest_tag"), "v2");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(a.at("pushed_ms").to_number<std::int64_t>()),
              static_cast<double>(now_ms), 60'000.0);

  boost::json::value space = Body("/console/api/space");
  // The file is counted once here, while each template's row below carries its full 1000 bytes.
  // Adding up the rows (10 + 1000 + 0 + 1000 = 2010) therefore gives more than the 1010 bytes
  // stored.
  EXPECT_EQ(space.at("shared_bytes"), 1000);
  EXPECT_EQ(space.at("shared_files"), 1);
  const auto& templates = space.at("templates").as_array();
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0], (boost::json::object{{"id", "a"}, {"own", 10}, {"shared", 1000}}));
  EXPECT_EQ(templates[1], (boost::json::object{{"id", "b"}, {"own", 0}, {"shared", 1000}}));
}

}  // namespace
}  // namespace console
