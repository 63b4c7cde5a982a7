/*
 * Compares the writer's output byte for byte. Two tables feed AppendString and FormatDouble
 * directly; the later tests go through Write and WriteLine to check nesting, member order and key
 * escaping.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

TEST(JsonWriteString, EscapesLikeTheReplyFormat) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The row of control characters passes its length, 5, because a plain literal would end at the
  // zero byte. The U+2028 row is split before b, which is a hex digit and would otherwise become
  // part of the \xa8 escape.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Every byte that does not start a valid sequence becomes one U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.input);
    EXPECT_EQ(out, c.expected) << "input: " << c.input;
  }
}

TEST(JsonWriteNumber, ShortestFormWithExponentCutoffs) {
  struct Case {
    double input;
    std::string expected;
  };
  // 1e20 and 0.000001 are the last powers of ten in plain form; 1e21 and 1e-7 are the first in
  // exponent form. Negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},         {-0.0, "-0"},           {1.0, "1"},
      {0.1, "0.1"},       {-2.5, "-2.5"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.5e300, "1.5e+300"},  {0.000001, "0.000001"},
      {1e-7, "1e-7"},     {1.25e-10, "1.25e-10"}, {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.input), c.expected) << c.input;

  EXPECT_THROW(FormatDouble(std::nan("")), UnsupportedValueError);
  // Going through Write shows that the exception also leaves the walk.
  EXPECT_THROW(Write(boost::json::value(std::numeric_limits<double>::infinity())),
               UnsupportedValueError);
}

TEST(JsonWrite, CompactInInsertionOrder) {
  boost::json::object object;
  object["zeta"] = 1;
  // The last number exceeds the signed 64-bit range, so it exercises the unsigned branch.
  object["alpha"] =
      boost::json::array{true, false, nullptr, -7, std::uint64_t{18446744073709551615u}};
  object["mid"] = boost::json::object{{"k", "v<"}};
  object["empty"] = boost::json::object{};
  EXPECT_EQ(Write(object), R"({"zeta":1,"alpha":[true,false,null,-7,18446744073709551615],)"
                           R"("mid":{"k":"v\u003c"},"empty":{}})");
  EXPECT_EQ(WriteLine(boost::json::array{}), "[]\n");
}

TEST(JsonWrite, MapsAndDecodedValuesComeInByteOrder) {
  // Byte order puts B (0x42) before a (0x61) and the two-byte key, starting with 0xC3, last.
  std::map<std::string, int> map{{"b", 2}, {"B", 1}, {"\xc3\xa9", 4}, {"a", 3}};
  EXPECT_EQ(Write(ObjectFromMap(map)), "{\"B\":1,\"a\":3,\"b\":2,\"\xc3\xa9\":4}");

  // Sorting reaches the object inside the array, while array elements keep their order.
  auto decoded = boost::json::parse(R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":null})");
  EXPECT_EQ(Write(SortKeys(decoded)), R"({"a":null,"z":{"x":[{"c":2,"d":1}],"y":1}})");
}

TEST(JsonWrite, KeysAreEscapedToo) {
  EXPECT_EQ(Write(boost::json::object{{"<k>", "v"}}), R"({"\u003ck\u003e":"v"})");
}

}  // namespace
}  // namespace platform::json
