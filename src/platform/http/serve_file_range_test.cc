/*
 * Checks ParseRange and the HTTP date functions on plain values, with no server or file involved.
 * The range cases are rows of one table run through a single loop; the dates are checked against
 * one fixed instant.
 */
#include <gtest/gtest.h>

#include "platform/http/serve_file.h"

namespace platform::http {
namespace {

using Kind = RangeRequest::Kind;

// One row: the input, the file size and the expected result. `ranges` is filled only for kPartial,
// since the other kinds return none.
struct RangeCase {
  std::string header;
  std::int64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;
};

TEST(ParseRange, Table) {
  // Some rows look alike but guard different steps. "--5" splits at its first dash and leaves
  // "-5", which only the digit check refuses. The twenty-digit numbers overflow int64 and must
  // saturate: as an end they are clipped, as a start they lie beyond the file.
  const RangeCase cases[] = {
      {"", 100, Kind::kWhole, {}},
      {"items=0-5", 100, Kind::kWhole, {}},  // unknown unit: ignored
      {"bytes=0-9", 100, Kind::kPartial, {{0, 10}}},
      {"Bytes = 0-9", 100, Kind::kPartial, {{0, 10}}},
      {"bytes=90-", 100, Kind::kPartial, {{90, 10}}},
      {"bytes=90-500", 100, Kind::kPartial, {{90, 10}}},  // end clipped
      {"bytes=-10", 100, Kind::kPartial, {{90, 10}}},
      {"bytes=-500", 100, Kind::kPartial, {{0, 100}}},  // suffix longer than the file
      {"bytes=0-0,-1", 100, Kind::kPartial, {{0, 1}, {99, 1}}},
      {"bytes= 0-1 , ,5-6", 100, Kind::kPartial, {{0, 2}, {5, 2}}},
      {"bytes=200-300,0-1", 100, Kind::kPartial, {{0, 2}}},  // the unsatisfiable one is dropped
      {"bytes=0-99999999999999999999", 100, Kind::kPartial, {{0, 100}}},
      {"bytes=100-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=99999999999999999999-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 100, Kind::kUnsatisfiable, {}},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}},  // an empty file has no bytes to give
      {"bytes=-5", 0, Kind::kUnsatisfiable, {}},
      {"bytes=5-1", 100, Kind::kUnsatisfiable, {}},
      {"bytes=a-b", 100, Kind::kUnsatisfiable, {}},
      {"bytes=+1-2", 100, Kind::kUnsatisfiable, {}},
      {"bytes=1", 100, Kind::kUnsatisfiable, {}},
      {"bytes=", 100, Kind::kUnsatisfiable, {}},
      {"bytes=--5", 100, Kind::kUnsatisfiable, {}},
      // Overlapping ranges asking for more than the file: served whole.
      {"bytes=0-99,0-99", 100, Kind::kWhole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangeRequest result = ParseRange(c.header, c.size);
    EXPECT_EQ(result.kind, c.kind);
    // Vectors compare element by element, so the order asked for is checked too.
    EXPECT_EQ(result.ranges, c.ranges);
  }
}

TEST(HttpDate, ParsesTheThreeFormsAndRoundTrips) {
  auto expected = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(FormatHttpDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Apart from the first two, each text spoils one thing: the zone, the month name, the day's
  // range or the end of the text. The last one converts fully and fails only because characters
  // remain.
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::http
