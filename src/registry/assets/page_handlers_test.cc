/*
 * Runs the page handlers against a Recorder and checks status, headers and body. The first test
 * goes through the real page table and compares with the source pages. The others build an FS of
 * their own, one empty and one with a damaged page, to reach the failures before and after the
 * header is sent.
 */
#include "registry/assets/page_handlers.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "registry/assets/testing/test_util.h"

namespace assets {
namespace {

using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;

TEST(PageHandlersTest, ServeThePlainPageAsHtml) {
  struct Case {
    platform::http::Handler handler;
    const char* target;
    const char* page;
  };
  const Case cases[] = {
      {HandleIndexPage, "/", "index.html"},
      {HandleViewerPage, "/log/streamer?service=registry", "viewer.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TestRequest request("GET", c.target);
    // The client offers to take gzip, yet the reply must be the plain page without a
    // Content-Encoding.
    request.request.headers.Set("Accept-Encoding", "gzip");
    Recorder writer;
    // The router's JSON middleware runs first; the page replaces its type.
    writer.Header().Set("Content-Type", "application/json");
    c.handler(writer, request.request);
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.SentHeader().Values("Content-Type"), std::vector<std::string>{"text/html"});
    EXPECT_FALSE(writer.SentHeader().Has("Content-Encoding"));
    EXPECT_EQ(writer.body, testing::ReadSourcePage(c.page));
  }
}

TEST(PageHandlersTest, PageThatCannotBeOpenedGetsEachRoutesFailureReply) {
  // With an empty table every Open fails, so the failure replies are reached before anything is
  // written.
  const FS empty(std::span<const EmbeddedPage>{});

  Recorder index;
  index.Header().Set("Content-Type", "application/json");
  ServeIndexPage(empty, index);
  EXPECT_EQ(index.Status(), 500);
  EXPECT_EQ(index.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(index.body, "Internal Server Error\n");

  Recorder viewer;
  ServeViewerPage(empty, viewer);
  EXPECT_EQ(viewer.Status(), 200);
  EXPECT_EQ(viewer.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(viewer.body,
            "{\"status\":\"FAIL\",\"body\":null,\"message\":\"Internal server error\"}\n");
}

TEST(PageHandlersTest, DamagedPageEndsTheCopyWithoutFailureReply) {
  const std::string page = std::string(5000, 'a') + "end";
  const std::string gzip = testing::Gzip(page);
  // A gzip member ends in an 8-byte trailer, so cutting 10 bytes also takes the last two of the
  // compressed data. The string must outlive fs, because the table below points into it.
  const std::string truncated = gzip.substr(0, gzip.size() - 10);
  const EmbeddedPage pages[] = {{"index.html", 0, 0,
                                 reinterpret_cast<const unsigned char*>(truncated.data()),
                                 truncated.size(), static_cast<std::int64_t>(page.size())}};
  const FS fs(pages);
  Recorder writer;
  ServeIndexPage(fs, writer);
  EXPECT_EQ(writer.Status(), 200);
  EXPECT_EQ(writer.SentHeader().Get("Content-Type"), "text/html");
  EXPECT_LT(writer.body.size(), page.size());
  // What did arrive must be an unaltered beginning of the page, with no error text appended.
  EXPECT_EQ(page.substr(0, writer.body.size()), writer.body);
}

}  // namespace
}  // namespace assets
