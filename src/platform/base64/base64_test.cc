/*
 * Checks known texts, refusals and round trips for both alphabets, including the strictness that
 * leaves each value a single accepted encoding.
 */
#include "platform/base64/base64.h"

#include <gtest/gtest.h>

namespace platform::base64 {
namespace {

TEST(Base64, StandardRequiresPaddingAndItsAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // An empty text is valid and decodes to an empty string, which differs from the nullopt of a
  // refusal.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"cm9vdDp0b2tlbg==", "root:token"},
      {"YQ", std::nullopt},    // padding missing
      {"YQ=", std::nullopt},   // length not a multiple of 4
      {"Y===", std::nullopt},  // too much padding
      {"YQ==YQ==", std::nullopt},
      {"YR==", std::nullopt},  // leftover bits set
      {"-_8=", std::nullopt},  // URL-safe alphabet
      {"YW J", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeStd(c.text), c.decoded) << c.text;
}

TEST(Base64, UrlSafeWithoutPadding) {
  // The symbols are 62, 63 and 60: 16 data bits, 0xFB 0xFF, then two zero bits left over.
  EXPECT_EQ(DecodeUrl("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(DecodeUrl("YQ"), "a");
  EXPECT_EQ(DecodeUrl("YQ=="), std::nullopt);
  EXPECT_EQ(DecodeUrl("+/8"), std::nullopt);
  EXPECT_EQ(DecodeUrl("Y"), std::nullopt);
}

TEST(Base64, RoundTrips) {
  std::string bytes;
  // Lengths 0 to 299 cover every remainder modulo 3. As 37 is odd, the appended bytes run through
  // all 256 values.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(DecodeStd(EncodeStd(bytes)), bytes);
    EXPECT_EQ(DecodeUrl(EncodeUrl(bytes)), bytes);
    bytes.push_back(static_cast<char>(i * 37));
  }
}

}  // namespace
}  // namespace platform::base64
