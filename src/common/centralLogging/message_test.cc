/*
 * Pins down the text and wire forms of messages and events, and which JSON values their readers
 * accept. Inputs are parsed from literal JSON, and outputs are compared as whole strings, so a
 * change in key order, spacing or escaping fails a test. The last test checks the error
 * constructors on their own.
 */
#include "common/centralLogging/message.h"

#include <gtest/gtest.h>

namespace centralLogging {
namespace {

TEST(MessageTest, FormatIsHostMachineContentWithTrailingBlank) {
  Message message("node1", "registry", "10.0.0.5:53211", "hello");
  EXPECT_EQ(message.Format(), "10.0.0.5:53211 (node1) hello ");
  EXPECT_EQ(message.Name(), "registry");
}

TEST(MessageTest, FromJsonTakesStringsAndIgnoresOtherKeys) {
  Message message;
  // Covers both ways a field ends up empty: "host" is null and "machine_name" is missing. The
  // array under "extra" is no error, because only the four known keys are looked up.
  auto error = MessageFromJson(
      boost::json::parse(R"({"service":"s","content":"c","extra":[1],"host":null})"), message);
  ASSERT_FALSE(error);
  EXPECT_EQ(message.Service, "s");
  EXPECT_EQ(message.Content, "c");
  EXPECT_EQ(message.MachineName, "");
  EXPECT_EQ(message.Host, "");
}

TEST(MessageTest, FromJsonRefusesNonObjectsAndNonStringFields) {
  // The first four texts fail the object check, the last two the string check on a field. A bare
  // null is refused here, while an event accepts it.
  for (const char* text : {"[]", R"("x")", "3", "null", R"({"service":3})", R"({"content":{}})"}) {
    Message message;
    auto error = MessageFromJson(boost::json::parse(text), message);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->kind, ErrorKind::kDecode) << text;
    EXPECT_FALSE(error->Text().empty());
  }
}

TEST(MessageTest, WireFormKeepsKeyOrder) {
  Message message("m", "s", "h", "c");
  EXPECT_EQ(boost::json::serialize(ToJson(message)),
            R"({"machine_name":"m","service":"s","host":"h","content":"c"})");
}

TEST(EventTest, FormatSortsKeysAtEveryDepthAndEscapesMarkup) {
  Event event;
  ASSERT_FALSE(
      EventFromJson(boost::json::parse(R"({"b":1,"a":{"y":"<&>","x":true},"c":[2.5,3]})"), event));
  // The integers 1 and 3 pass through double on the way and must still print without a fraction.
  EXPECT_EQ(event.Format(), R"({"a":{"x":true,"y":"\u003c\u0026\u003e"},"b":1,"c":[2.5,3]})");
  EXPECT_EQ(event.Name(), "event");
  EXPECT_EQ(event.FormatBytes(), event.Format());
}

TEST(EventTest, NullGivesAnEmptyEventAndOtherValuesAreRefused) {
  Event event;
  // `nullptr` converts to a JSON null value.
  ASSERT_FALSE(EventFromJson(nullptr, event));
  EXPECT_EQ(event.Format(), "null");
  for (const char* text : {"[]", "1", R"("s")", "false"}) {
    Event other;
    auto error = EventFromJson(boost::json::parse(text), other);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->kind, ErrorKind::kDecode);
  }
}

TEST(ErrorsTest, TextIsTheMessage) {
  EXPECT_EQ(NewLoggingConfigError("No writer defined").Text(), "No writer defined");
  EXPECT_EQ(NewClientPausedError("Client is paused").kind, ErrorKind::kClientPaused);
  EXPECT_EQ(NewLogServerError("").kind, ErrorKind::kLogServer);
}

}  // namespace
}  // namespace centralLogging
