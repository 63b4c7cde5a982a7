#include "platform/logging/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::logging {
namespace {

// What a reader of the log sees for text from outside; every escape in a
// line stands for exactly one byte of the text, so text that itself looks
// like an escape never reads as one.
TEST(LogEscapeTest, EachEscapeStandsForOneByteOfTheText) {
  const struct {
    const char* what;
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain text", "GET /registry/vm?id=a b", "GET /registry/vm?id=a b"},
      {"line breaks and a tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other control bytes", std::string("\x1b[2K\x00\x7f", 6), "\\x1b[2K\\x00\\x7f"},
      {"a backslash", "C:\\dir", "C:\\\\dir"},
      {"text that looks like an escaped line feed", "x\\x0a", "x\\\\x0a"},
      {"text that looks like \\n, then a real line feed", "\\n\n", "\\\\n\\n"},
      {"bytes above 0x7f stay", "\xc3\xa9", "\xc3\xa9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Escaped(c.text), c.logged);
    EXPECT_EQ(NeedsEscaping(c.text), c.logged != c.text);
    std::string appended = "prefix ";
    AppendEscaped(appended, c.text);
    EXPECT_EQ(appended, "prefix " + c.logged);
  }
}

}  // namespace
}  // namespace platform::logging
