// The console in a real browser (headless Chromium) against the real server:
// templates pushed through the push API, one with a hostile id and tag; the
// table, a template's files with sizes, digests (when the server sends them)
// and links, the disk bar and the space chart, the health figures updating;
// store text always shown as text. A screenshot of each view is kept in the
// build tree (artefacts/console). Skipped only when the browser is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/http_test_client.h"
#include "platform/testing/child_process.h"
#include "platform/testing/headless_browser.h"

namespace {

using namespace std::chrono_literals;
using platform::http::testing::ClientRequest;
using platform::http::testing::ClientResponse;
using platform::http::testing::HttpTestClient;
using platform::testing::HeadlessBrowser;
namespace fs = std::filesystem;

const std::string kHostileId = "<img src=x onerror=alert(1)>";
// This handler sets data-ran itself, while the id's handler calls alert, which the test replaces
// with a function that sets the same attribute. One check at the end therefore covers both.
const std::string kHostileTag =
    "<img src=x onerror=\"document.body.setAttribute('data-ran','tag')\">";

// Percent-encodes all but the unreserved characters of a URL, byte by byte: '<' is 0x3C, so its
// high half picks '3' and its low half 'C', giving "%3C".
std::string Percent(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char would be undefined for isalnum and would
  // index hex out of range.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A JSON value as text: a string as it is, anything else serialised.
std::string Text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

// A JavaScript string literal of `text`.
std::string Js(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// One file of a push. The field says which kind it is (vm_files, image_files or state_files);
// empty content for an image means that the store already holds it.
struct Part {
  std::string field;
  std::string file;
  std::string content;
};

// The real server on two ephemeral loopback ports over a fresh store.
class Server {
 public:
  // Starts the process without waiting for it, so Ready has to succeed before the first push.
  // Creating the logs directory also creates the base, where server.out is written.
  explicit Server(const fs::path& base) : base_(base) {
    fs::create_directories(base / "logs");
    public_port_ = platform::testing::UnusedLoopbackPort();
    internal_port_ = platform::testing::UnusedLoopbackPort();
    pid_ = platform::testing::Spawn(
        {.argv = {KIVO_REGISTRY_BIN, "-listen_addr", "127.0.0.1:" + std::to_string(public_port_),
                  "-internal_listen_addr", "127.0.0.1:" + std::to_string(internal_port_),
                  "-base-path", base.string(), "-log_dir", (base / "logs").string()},
         .output = (base / "server.out").string()});
  }
  ~Server() {
    // The test matters because kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      platform::testing::AwaitOrKill(pid_, 5s);
    }
  }

  // Tries up to 200 times with 50 ms between, about 10 s plus the time of the requests. Both
  // listeners must answer 200 in the same round.
  bool Ready() {
    for (int i = 0; i < 200; ++i) {
      if (client_.Get(Internal("/registry/status")).status == 200 &&
          client_.Get(Public("/registry/status")).status == 200) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string Internal(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(internal_port_) + path;
  }
  std::string Public(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(public_port_) + path;
  }

  // Builds the multipart body by hand. The empty line ends a part's headers, and the line break
  // after the content belongs to the next delimiter, so a part with empty content really arrives
  // with zero bytes. Field and file names go in unescaped and must hold no quotes or line breaks.
  ClientResponse Push(const std::string& id, const std::string& tag,
                      const std::vector<Part>& parts) {
    // This text must not occur in any part's content, or the part would end there; the contents
    // used here are short YAML lines and runs of one letter.
    const std::string boundary = "console-test-boundary";
    std::string body;
    for (const Part& part : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.field +
              "\"; filename=\"" + part.file +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
    }
    // The two dashes after the boundary mark the end of the whole body.
    body += "--" + boundary + "--\r\n";
    ClientRequest request;
    request.method = "POST";
    // The hostile id and tag hold spaces, quotes and '=', which would break the query if they were
    // sent as they are.
    request.url = Internal("/registry/vm?id=" + Percent(id) + "&tag=" + Percent(tag));
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = body;
    return client_.Send(request);
  }

  HttpTestClient& client() { return client_; }

 private:
  fs::path base_;
  int public_port_ = 0;
  int internal_port_ = 0;
  pid_t pid_ = -1;
  HttpTestClient client_;
};

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  // googletest calls TearDown even when SetUp skips or fails, so dir_ is set only once the
  // directory exists, and TearDown tests it before removing anything.
  void SetUp() override {
    browser_ = platform::testing::FindHeadlessBrowser();
    if (browser_.empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
    std::string pattern = ::testing::TempDir() + "/console_browser_XXXXXX";
    // mkdtemp writes the chosen name over the X's in the string itself, so pattern is the real
    // path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(kArtefacts);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Snap(HeadlessBrowser& chromium, const std::string& name) {
    EXPECT_TRUE(chromium.Screenshot(fs::path(kArtefacts) / (name + ".png"))) << name;
  }

  const std::string kArtefacts = KIVO_ARTEFACT_DIR;
  std::string browser_;
  fs::path dir_;
};

// One server, one store and one page serve the whole test. Each view is reached by changing
// location.hash, which does not reload the document, so the replaced alert and a data-ran mark set
// in any view last until the check at the end. The steps build on each other, hence the ASSERTs
// where later lines need the result.
TEST_F(ConsoleBrowserTest, TemplatesFilesSpaceAndHealthShownAsTheStoreHasThem) {
  // A template of a store written before digests were recorded.
  const fs::path store = dir_ / "store";
  // This template is written straight to disk, before the server starts, because a push would
  // record digests. The images file names legacy.img, whose content lies in images_dir.
  fs::create_directories(store / "vm_dir/legacy-0/0");
  fs::create_directories(store / "images_dir");
  const std::pair<const char*, std::string> legacy_files[] = {
      {"vm_dir/legacy-0/0/vm.yaml", "name: legacy-0\n"}, {"vm_dir/legacy-0/0/tag", "old"},
      {"vm_dir/legacy-0/0/images", "legacy.img\n"},      {"vm_dir/legacy-0/0/state_files", ""},
      {"images_dir/legacy.img", std::string(2048, 'l')},
  };
  for (const auto& [path, content] : legacy_files) {
    std::ofstream(store / path, std::ios::binary) << content;
  }
  Server server(store);
  ASSERT_TRUE(server.Ready());
  const std::string base(300 * 1024, 'b');
  const std::string builder(700 * 1024, 'd');
  const std::string state(20 * 1024, 's');
  struct Pushed {
    std::string id, tag;
    std::vector<Part> parts;
  };
  // base.img goes with every push after the first empty: the store holds it.
  const Pushed pushes[] = {
      {"builder-macos-14",
       "v1",
       {{"vm_files", "vm.yaml", "name: builder-macos-14\ndescription: first\n"},
        {"image_files", "base.img", base}}},
      {"builder-macos-14",
       "v2",
       {{"vm_files", "vm.yaml", "name: builder-macos-14\ndescription: second\n"},
        {"vm_files", "builder.nvram", "nvram"},
        {"image_files", "base.img", ""},
        {"image_files", "builder.img", builder},
        {"state_files", "builder.state", state}}},
      {"runner-small",
       "r1",
       {{"vm_files", "vm.yaml", "name: runner-small\n"},
        {"image_files", "base.img", ""},
        {"image_files", "runner.img", std::string(4096, 'r')}}},
      {kHostileId,
       kHostileTag,
       {{"vm_files", "vm.yaml", "name: \"<b>hostile</b>\"\n"},
        {"image_files", "hostile.img", "h"}}},
  };
  // The order counts: the first push carries the bytes of base.img that later ones leave out, and
  // the two pushes of builder-macos-14 become its versions 0 and 1.
  for (const Pushed& push : pushes) {
    ASSERT_EQ(server.Push(push.id, push.tag, push.parts).status, 200) << push.id;
  }

  fs::path profile = dir_ / "profile";
  fs::create_directories(profile);
  // Declared after the server, so it is destroyed first and the browser never outlives the server
  // it talks to.
  HeadlessBrowser chromium(browser_, server.Internal("/console/"), profile);
  ASSERT_TRUE(chromium.started());
  ASSERT_TRUE(chromium.AttachToPage());

  // --- Templates: every template once, with versions, latest tag and size.
  ASSERT_TRUE(chromium.WaitFor("document.querySelectorAll('#templates-rows tr').length === 4", 15s))
      << chromium.Dom();
  // Anything that would run from markup leaves a mark.
  ASSERT_TRUE(
      chromium.Evaluate("window.alert = () => document.body.setAttribute('data-ran', "
                        "'alert'); true"));
  // Yields one array of strings for each row: id, versions, latest tag, size and push time. Where
  // a cell has a link, only the link's text is taken. textContent returns an id shown as text
  // exactly as written, whereas an id parsed as markup would become an element with no text.
  const std::string rows_js =
      "JSON.stringify(Array.from(document.querySelectorAll('#templates-rows tr'), "
      "tr => Array.from(tr.cells, td => td.querySelector('a') ? "
      "td.querySelector('a').textContent : td.textContent)))";
  auto rows = boost::json::parse(chromium.EvaluateText(rows_js)).as_array();
  ASSERT_EQ(rows.size(), 4u);
  // Sorted by id: "<" sorts before letters.
  EXPECT_EQ(Text(rows[0].at(0)), kHostileId);
  EXPECT_EQ(Text(rows[0].at(2)), kHostileTag);
  EXPECT_EQ(rows[1].at(0), "builder-macos-14");
  EXPECT_EQ(rows[1].at(1), "2");
  EXPECT_EQ(rows[1].at(2), "v2");
  EXPECT_EQ(rows[1].at(3), "1020.0 KiB");  // base + builder + state, each once
  // The push time differs from run to run, so only its unit is tested.
  EXPECT_NE(std::string(rows[1].at(4).as_string()).find(" UTC"), std::string::npos);
  EXPECT_EQ(rows[2].at(0), "legacy-0");
  EXPECT_EQ(rows[2].at(2), "old");
  EXPECT_EQ(rows[3].at(0), "runner-small");
  EXPECT_EQ(rows[3].at(2), "r1");
  // The hostile id and tag would each add an img, and the name in that template's vm.yaml a b.
  // Counting elements also finds markup whose handler the page's content policy kept from running.
  EXPECT_EQ(chromium.Evaluate("document.querySelectorAll('main img, main b').length")->as_int64(),
            0);
  Snap(chromium, "templates");

  // Sorting by size puts the largest first; the search narrows the rows.
  chromium.Evaluate("document.querySelector('th[data-key=size]').click(); true");
  EXPECT_EQ(chromium.EvaluateText("document.querySelector('#templates-rows tr a').textContent"),
            "builder-macos-14");
  // Setting value from a script fires no event, so the input event is sent by hand. The capitals
  // check that the search ignores case.
  chromium.Evaluate(
      "const s = document.getElementById('search'); s.value = 'RUNNER';"
      "s.dispatchEvent(new Event('input')); true");
  EXPECT_TRUE(
      chromium.WaitFor("document.querySelectorAll('#templates-rows tr').length === 1 && "
                       "document.querySelector('#templates-rows a').textContent === "
                       "'runner-small'",
                       5s));

  // --- One template: its versions, files with sizes, digests and links.
  chromium.Evaluate("location.hash = '#template/' + encodeURIComponent('builder-macos-14'); true");
  // Versions count from 0, so "1" is the second push. Its five files are vm.yaml, builder.nvram,
  // base.img, builder.img and builder.state.
  const std::string version1 = "document.querySelector('.version[data-version=\"1\"]')";
  ASSERT_TRUE(chromium.WaitFor(
      version1 + " && " + version1 + ".querySelectorAll('tr.file').length === 5", 15s))
      << chromium.Dom();
  // The href property gives the absolute URL, which the loop below compares with the server's
  // address and requests; getAttribute would give it as written in the page.
  const std::string files_js =
      "JSON.stringify(Array.from(" + version1 +
      ".querySelectorAll('tr.file'), tr => ({name: tr.cells[0].textContent, size: "
      "tr.cells[2].textContent, digest: tr.cells[3].textContent, href: "
      "tr.querySelector('a').href})))";
  auto files = boost::json::parse(chromium.EvaluateText(files_js)).as_array();
  // Keyed by name, so the order of the rows does not matter, and a name listed twice would leave
  // fewer than five entries.
  std::map<std::string, boost::json::object> by_name;
  for (auto& file : files) by_name[std::string(file.at("name").as_string())] = file.as_object();
  // base.img is listed again by version 1 (sent empty: the store held it).
  ASSERT_EQ(by_name.size(), 5u) << files;
  struct Expected {
    const char* name;
    const char* size;
  };
  // vm.yaml is 23 bytes for the name line and 20 for the description, 43 in all. base.img must
  // show its full 300 KiB although this version sent it empty.
  for (const Expected& e : {Expected{"vm.yaml", "43 B"}, Expected{"builder.nvram", "5 B"},
                            Expected{"base.img", "300.0 KiB"}, Expected{"builder.img", "700.0 KiB"},
                            Expected{"builder.state", "20.0 KiB"}}) {
    // Without this check, operator[] would insert an empty object for a missing name and
    // at("size") would throw.
    ASSERT_TRUE(by_name.count(e.name)) << e.name << " " << files;
    EXPECT_EQ(by_name[e.name].at("size"), e.size) << e.name;
  }
  for (const auto& [name, file] : by_name) {
    SCOPED_TRACE(name);
    std::string href(file.at("href").as_string());
    // rfind with position 0 looks only at the start, so this tests for a prefix.
    ASSERT_EQ(href.rfind(server.Internal("/download/"), 0), 0u) << href;
    ClientRequest head{.method = "HEAD", .url = href};
    ClientResponse reply = server.client().Send(head);
    ASSERT_EQ(reply.status, 200);
    // The page shows the server's digest when it sends one, and nothing
    // otherwise.
    std::string header = reply.headers.Get("Repr-Digest");
    std::string expected;
    // The digest stands between colons after "sha-256=", and base64 contains no colon. In
    // "sha-256=:q1w2=:" the prefix is 9 characters, the next colon is at 14, and the 5 characters
    // "q1w2=" are taken.
    if (auto at = header.find("sha-256=:"); at != std::string::npos) {
      expected = header.substr(at + 9, header.find(':', at + 9) - at - 9);
    }
    // Needed because the comparison below would also hold with both sides empty.
    EXPECT_FALSE(expected.empty()) << "a pushed file has its digest recorded";
    EXPECT_EQ(Text(file.at("digest")), expected);
  }
  // The link downloads the file.
  EXPECT_EQ(
      chromium.EvaluateText("fetch(" + Js(std::string(by_name["vm.yaml"].at("href").as_string())) +
                            ").then(r => r.text())"),
      "name: builder-macos-14\ndescription: second\n");
  Snap(chromium, "template");

  // Files without a recorded digest show sizes and links, and no digest.
  chromium.Evaluate("location.hash = '#template/legacy-0'; true");
  // The sizes are part of the condition so that rows left from the previous template cannot
  // satisfy it. "name: legacy-0" with its newline is 15 bytes and the image 2048. state_files
  // names nothing, so there are two rows.
  ASSERT_TRUE(
      chromium.WaitFor("document.querySelectorAll('.version tr.file').length === 2 && "
                       "Array.from(document.querySelectorAll('.version tr.file td.size'), td => "
                       "td.textContent).join() === '15 B,2.00 KiB'",
                       15s))
      << chromium.Dom();
  // Joining the cells makes one comparison cover both files: any text in either cell, even a
  // placeholder, would fail it.
  EXPECT_EQ(chromium.EvaluateText("Array.from(document.querySelectorAll('.version td.digest'), td "
                                  "=> td.textContent).join('')"),
            "");

  // The hostile template's page shows its id and tag as written.
  chromium.Evaluate("location.hash = '#template/' + encodeURIComponent(" + Js(kHostileId) +
                    "); true");
  ASSERT_TRUE(chromium.WaitFor("document.querySelectorAll('.version tr.file').length === 2", 15s))
      << chromium.Dom();
  EXPECT_EQ(chromium.EvaluateText("document.getElementById('template-title').textContent"),
            kHostileId);
  EXPECT_EQ(chromium.EvaluateText("document.querySelector('.version h3 .tag').textContent"),
            kHostileTag);
  // The expected link is built in the browser because encodeURIComponent leaves parentheses alone,
  // while Percent would write them as %28 and %29. getAttribute reads the link as the page wrote
  // it, and the 0 is this template's only version.
  EXPECT_TRUE(chromium
                  .Evaluate("document.querySelector('.version tr.file a').getAttribute('href') === "
                            "'/download/vm_dir/' + encodeURIComponent(" +
                            Js(kHostileId) + ") + '/0/vm.yaml'")
                  ->as_bool());

  // --- Space: the disk bar and the chart, largest first, shared apart.
  chromium.Evaluate("location.hash = '#space'; true");
  // Five rows are the four templates and one for the shared files.
  ASSERT_TRUE(
      chromium.WaitFor("document.getElementById('disk-used') && "
                       "document.querySelectorAll('#space-svg .space-row').length === 5",
                       15s))
      << chromium.Dom();
  auto disk = boost::json::parse(server.client().Get(server.Internal("/registry/disk")).body);
  const double total = disk.at("body").at("total").to_number<double>();
  // Compared as integer text, since a double could round a large total. The JSON parser gives
  // int64 for what fits and uint64 only above that, so both kinds are handled.
  EXPECT_EQ(chromium.EvaluateText("document.getElementById('disk-bar').dataset.total"),
            disk.at("body").at("total").is_uint64()
                ? std::to_string(disk.at("body").at("total").as_uint64())
                : std::to_string(disk.at("body").at("total").as_int64()));
  // The used space can change between the page's request and one made here, so the bar's width is
  // only held to a range.
  const double used_width =
      chromium.Evaluate("Number(document.getElementById('disk-used').getAttribute('width'))")
          ->to_number<double>();
  EXPECT_GT(used_width, 0.0);
  EXPECT_LE(used_width, 1000.0);
  EXPECT_GT(total, 0.0);
  // Takes the row's kind and only the first text node of its label, so elements nested in the
  // label do not get into the comparison.
  auto labels = boost::json::parse(chromium.EvaluateText(
      "JSON.stringify(Array.from(document.querySelectorAll('#space-svg .space-row'), g => "
      "[g.dataset.kind, g.querySelector('text').firstChild.nodeValue]))"));
  ASSERT_EQ(labels.as_array().size(), 5u);
  // Images and state files give the order: without base.img it is 720 KiB, 4 KiB, 2 KiB and 1
  // byte. Adding base.img to the two templates that list it would not change it; the summary below
  // checks that it is counted apart.
  EXPECT_EQ(labels.at(0), (boost::json::array{"template", "builder-macos-14"}));
  EXPECT_EQ(labels.at(1), (boost::json::array{"template", "runner-small"}));
  EXPECT_EQ(labels.at(2), (boost::json::array{"template", "legacy-0"}));
  EXPECT_EQ(labels.at(3), (boost::json::array{"template", kHostileId}));
  EXPECT_EQ(labels.at(4).at(0), "shared");
  // base.img (300 KiB) is shared by two templates and counted once.
  EXPECT_NE(chromium.EvaluateText("document.getElementById('space-summary').textContent")
                .find("300.0 KiB in 1 files listed by several templates"),
            std::string::npos)
      << chromium.EvaluateText("document.getElementById('space-summary').textContent");
  Snap(chromium, "space");

  // --- Health: figures refreshed while the page stays.
  chromium.Evaluate("location.hash = '#health'; true");
  ASSERT_TRUE(
      chromium.WaitFor("Number(document.getElementById('health-updated').dataset."
                       "refreshes) >= 1 && document.getElementById('fig-version')",
                       15s));
  auto status = boost::json::parse(server.client().Get(server.Internal("/registry/status")).body);
  EXPECT_EQ(chromium.EvaluateText("document.querySelector('#fig-version .value').textContent"),
            std::string(status.at("body").at("version").as_string()));
  const std::string requests_js =
      "Number(document.querySelector('#fig-requests .value').textContent)";
  const std::string refreshes_js =
      "Number(document.getElementById('health-updated').dataset.refreshes)";
  // Both figures are read before the extra requests, so that the rise can be measured against
  // them.
  const double before = chromium.Evaluate(requests_js)->to_number<double>();
  const std::int64_t refreshes = chromium.Evaluate(refreshes_js)->to_number<std::int64_t>();
  // These go to the public listener while the page is served by the internal one; the page's
  // request count is expected to include them.
  for (int i = 0; i < 25; ++i) server.client().Get(server.Public("/registry/v2/vm"));
  // Two refreshes, not one: with 3 seen before, the fourth may have fetched its figures while the
  // requests were still being sent, so the test waits for the fifth.
  ASSERT_TRUE(chromium.WaitFor(refreshes_js + " >= " + std::to_string(refreshes + 2), 20s));
  // At least 25 more, not exactly, because other requests may be counted in the meantime.
  EXPECT_GE(chromium.Evaluate(requests_js)->to_number<double>(), before + 25);
  // The rate depends on timing, so the test rules out only the em dash and accepts any other text.
  EXPECT_NE(chromium.EvaluateText("document.querySelector('#fig-rate .value').textContent"),
            "\u2014");
  auto routes = chromium.EvaluateText(
      "Array.from(document.querySelectorAll('#routes-rows td.route'), td => "
      "td.textContent).join(',')");
  // The label under which the 25 list requests above must appear in the table of routes.
  EXPECT_NE(routes.find("v2_list_vms"), std::string::npos) << routes;
  EXPECT_NE(chromium.EvaluateText("document.querySelector('#fig-uptime .value').textContent"),
            "\u2014");
  Snap(chromium, "health");

  // Every file and request of the page went to this server, and the page
  // holds no script of its own.
  EXPECT_EQ(chromium.EvaluateText("performance.getEntriesByType('resource').map(e => e.name)"
                                  ".filter(u => !u.startsWith(location.origin + '/')).join(' ')"),
            "");
  // Keeps the check before it from passing on an empty list: the page must really have loaded
  // files and made requests.
  EXPECT_GT(chromium.Evaluate("performance.getEntriesByType('resource').length")->as_int64(), 5);
  // A script element without src would hold its code inline, which script-src 'self' alone does
  // not allow.
  EXPECT_EQ(chromium.Evaluate("document.querySelectorAll('script:not([src])').length")->as_int64(),
            0);

  // Nothing from the store ran as markup anywhere.
  EXPECT_FALSE(chromium.Evaluate("document.body.hasAttribute('data-ran')")->as_bool());

  // The page's policy, from the server itself.
  ClientResponse page = server.client().Get(server.Internal("/console/"));
  // Looks for this one directive only, so the rest of the policy can change without touching the
  // test.
  EXPECT_NE(page.headers.Get("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
}

}  // namespace
