/*
 * Checks first-value parsing on a table of texts, then the size limit of ReadJsonBody with
 * in-memory body readers. The limit is tested both through the declared length and through the
 * bytes actually read.
 */
#include "registry/log_server/body.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace log_server {
namespace {

TEST(ParseFirstValueTest, TakesTheFirstValueAndRefusesBrokenText) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"service":"s"})", true},
      {R"({"a":1} trailing)", true},
      {"[1,2]", true},  // a value; the route decides whether it fits
      {"null", true},
      {"", false},
      {"{", false},
      {"not json", false},
      {std::string(100, '[') + std::string(100, ']'), false},  // too deep
  };
  for (const auto& c : cases) {
    auto [value, error] = ParseFirstValue(c.text);
    EXPECT_EQ(!error, c.ok) << c.text;
    if (error) {
      EXPECT_EQ(error->kind, ErrorKind::kMalformed);
      EXPECT_FALSE(error->text.empty());
    }
  }
}

TEST(ReadJsonBodyTest, BodiesOverTheBoundAreRefused) {
  // Declared too long: refused before reading.
  platform::http::testing::StringBodyReader unread("{}");
  platform::http::Request declared;
  declared.content_length = kMaxBodySize + 1;
  declared.body = &unread;
  // The body itself is a valid "{}", so only the declared length can cause this refusal.
  EXPECT_EQ(ReadJsonBody(declared).second->kind, ErrorKind::kTooLarge);

  // Chunked (no length) and too long.
  platform::http::testing::StringBodyReader big("\"" + std::string(kMaxBodySize, 'x') + "\"");
  platform::http::Request chunked;
  chunked.body = &big;
  // The two quotes put the text two bytes over the limit, which the running count has to catch.
  EXPECT_EQ(ReadJsonBody(chunked).second->kind, ErrorKind::kTooLarge);

  platform::http::testing::StringBodyReader small(R"({"content":"ok"})");
  platform::http::Request fine;
  fine.body = &small;
  auto [value, error] = ReadJsonBody(fine);
  ASSERT_FALSE(error);
  EXPECT_EQ(value.at("content").as_string(), "ok");
}

}  // namespace
}  // namespace log_server
