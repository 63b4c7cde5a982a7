/*
 * Checks how the HTTP code splits, decodes and stores text: request targets, queries, listen
 * addresses and header fields. The table tests put the row's input or expected text into a
 * failure's message, and the parser tables check that a parse succeeded before they read its
 * parts. No state passes between the tests, so a row can be added alone.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

// Rows with `valid` false leave the expected parts empty; they are not compared.
struct TargetCase {
  std::string target;
  bool valid;
  std::string raw_path, path, raw_query;
};

TEST(ParseRequestTarget, SplitsAndDecodes) {
  // Only `path` is decoded: %2F turns into a real slash there, so `raw_path` alone still shows the
  // segments as sent. An absolute target loses its scheme and host, and one without a path gets
  // "/".
  const TargetCase cases[] = {
      {"/", true, "/", "/", ""},
      {"/a/b?x=1&y=2", true, "/a/b", "/a/b", "x=1&y=2"},
      {"/a%20b/c%2Fd", true, "/a%20b/c%2Fd", "/a b/c/d", ""},
      {"/a+b", true, "/a+b", "/a+b", ""},  // "+" is a blank only in queries
      {"/p?", true, "/p", "/p", ""},
      {"/p?q=%zz", true, "/p", "/p", "q=%zz"},  // the query is decoded later, piecewise
      {"http://host:80/x?y", true, "/x", "/x", "y"},
      {"http://host", true, "/", "/", ""},
      {"*", true, "*", "*", ""},
      {"/bad%zz", false, "", "", ""},
      {"/bad%4", false, "", "", ""},
      {"", false, "", "", ""},
      {"relative/path", false, "", "", ""},
      {"://nohost/x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto parts = ParseRequestTarget(c.target);
    ASSERT_EQ(parts.has_value(), c.valid);
    if (!parts) continue;
    EXPECT_EQ(parts->raw_path, c.raw_path);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->raw_query, c.raw_query);
  }
}

TEST(ParseQuery, FirstValueWinsAndBadPiecesAreSkipped) {
  // "semi=1;2" must give no `semi` key, and the empty piece in "&&" must not end the parse: `x`
  // behind it is still expected.
  auto query = ParseQuery("id=a+b&id=second&tag=%41%42&bad=%zz&semi=1;2&empty=&flag&&x=%E2%9C%93");
  EXPECT_EQ(query["id"], "a b");
  EXPECT_EQ(query["tag"], "AB");
  EXPECT_FALSE(query.contains("bad"));
  EXPECT_FALSE(query.contains("semi"));
  EXPECT_EQ(query["empty"], "");
  EXPECT_TRUE(query.contains("flag"));
  EXPECT_EQ(query["x"], "\xE2\x9C\x93");
}

TEST(ParseListenAddress, AcceptsHostPortForms) {
  struct Case {
    std::string text;
    bool valid;
    std::string host;
    int port;
  };
  // Brackets mark an IPv6 host and are stripped from it; without them the port's colon could be
  // one of the address's own. Port 0 is accepted, 65536 is one too many.
  const Case cases[] = {
      {":8089", true, "", 8089},       {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:443", true, "::1", 443}, {"localhost:80", true, "localhost", 80},
      {"8089", false, "", 0},          {"::1:80", false, "", 0},
      {"host:", false, "", 0},         {"host:65536", false, "", 0},
      {"host:-1", false, "", 0},       {"[::1:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(Headers, NamesMatchIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "[" and "{" differ only in bit 0x20, just as "A" and "a" do, so a fold that sets this bit
  // without a range check fails here.
  for (const Case& c :
       {Case{"Content-Type", "content-type", true}, Case{"ETAG", "etag", true},
        Case{"Range", "Rang", false}, Case{"Range", "Rangf", false},
        // Neighbours of the letters do not fold, nor does any other byte.
        Case{"[", "{", false}, Case{"@", "`", false}, Case{"\xc4", "\xe4", false}}) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  Headers headers;
  headers.Add("X-Thing", "1");
  EXPECT_TRUE(headers.Has("x-thing"));
  EXPECT_EQ(headers.Get("X-THING"), "1");
}

TEST(Headers, FieldsStayOnOneLine) {
  struct Case {
    std::string name, value, expected_name, expected_value;
  };
  // Each CR, LF or NUL becomes one blank, so "\r\n" leaves two. The length 7 keeps the bytes after
  // the NUL, which a plain literal would lose.
  const Case cases[] = {
      {"X-A", "plain", "X-A", "plain"},
      {"X-A", "a\r\nSet-Cookie: x=1", "X-A", "a  Set-Cookie: x=1"},
      {"X-A", std::string("nul\0end", 7), "X-A", "nul end"},
      {"X-A", "\n\r\n\r", "X-A", "    "},
      {"X-B\r\nInjected", "v", "X-B  Injected", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_value);
    for (bool add : {false, true}) {
      Headers headers;
      if (add) {
        headers.Add(c.name, c.value);
      } else {
        headers.Set(c.name, c.value);
      }
      ASSERT_EQ(headers.All().size(), 1u);
      EXPECT_EQ(headers.All()[0].first, c.expected_name);
      EXPECT_EQ(headers.All()[0].second, c.expected_value);
    }
  }
}

}  // namespace
}  // namespace platform::http
