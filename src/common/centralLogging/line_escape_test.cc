#include "common/centralLogging/line_escape.h"

#include <gtest/gtest.h>

#include <random>

#include "common/centralLogging/message.h"

namespace centralLogging {
namespace {

TEST(LineEscapeTest, BreaksAreEscapedAndBackslashesDoubledOnlyWhereAmbiguous) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"C:\\temp\\x", "C:\\temp\\x"},  // no n or r after: untouched
      {"\\\\server\\share", "\\\\server\\share"},
      {"{\"k\":\"q\\\"\"}", "{\"k\":\"q\\\"\"}"},  // JSON escapes other than \n, \r
      {"lit \\n", "lit \\\\n"},                    // a literal backslash-n
      {"\\\r", "\\\\\\r"},                         // a backslash before a real break
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLineBreaks(c.in), c.out) << c.in;
    EXPECT_EQ(UnescapeLineBreaks(c.out), c.in) << c.out;
  }
}

TEST(LineEscapeTest, AnyTextComesBackWholeAndNeverHoldsABreak) {
  // Short strings over the characters that matter, every one checked.
  std::mt19937 random(7);
  const char alphabet[] = {'\\', 'n', 'r', '\n', '\r', 'x'};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 8, ' ');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    std::string escaped = EscapeLineBreaks(text);
    ASSERT_EQ(escaped.find_first_of("\r\n"), std::string::npos) << text;
    ASSERT_EQ(UnescapeLineBreaks(escaped), text) << escaped;
  }
}

TEST(LineEscapeTest, AForgedMessageStaysOneLineWithItsRealHost) {
  Message forged("node1\n10.9.9.9:1 (trusted)", "registry", "10.0.0.5:53211",
                 "hello\n10.9.9.9:1 (trusted) fake line\r");
  EXPECT_EQ(forged.Format(),
            "10.0.0.5:53211 (node1\\n10.9.9.9:1 (trusted)) hello\\n10.9.9.9:1 (trusted) fake "
            "line\\r ");
}

}  // namespace
}  // namespace centralLogging
