/*
 * Compares the exact bytes MessageFlusher writes into an in-memory recorder, since clients depend
 * on the framing. Covers optional fields, carriage returns in the data, the SendString shortcut
 * and a departed client.
 */
#include "registry/log_server/event_stream.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace log_server {
namespace {

TEST(MessageFlusherTest, EventFramingAsClientsExpectIt) {
  const struct {
    EventMessage message;
    const char* wire;
  } cases[] = {
      {{1583417229, "hello", "message"}, ": \nid: 1583417229\nevent: message\ndata: hello\n \n\n"},
      {{1583417229, "", "message"}, ": \nid: 1583417229\nevent: message\n\n\n"},
      {{-1, "x", ""}, ": \ndata: x\n \n\n"},
      {{0, "<b>&", ""}, ": \nid: 0\ndata: <b>&\n \n\n"},
      // A carriage return cannot end the data line and smuggle in fields.
      {{5, "a\revent: evil\rid: 9", "message"},
       ": \nid: 5\nevent: message\ndata: a\ndata: event: evil\ndata: id: 9\n \n\n"},
  };
  // A new recorder per case keeps earlier output out of the comparison.
  for (const auto& c : cases) {
    platform::http::testing::Recorder recorder;
    MessageFlusher flusher(recorder);
    EXPECT_TRUE(flusher.Send(c.message));
    EXPECT_EQ(recorder.body, c.wire);
  }
}

TEST(MessageFlusherTest, SendStringHasIdZeroAndNoName) {
  platform::http::testing::Recorder recorder;
  MessageFlusher(recorder).SendString("hi");
  // An id of 0 is still written, because only negative ids are left out.
  EXPECT_EQ(recorder.body, ": \nid: 0\ndata: hi\n \n\n");
}

TEST(MessageFlusherTest, AGoneClientIsReported) {
  platform::http::testing::Recorder recorder;
  recorder.gone = true;
  // The failed write must come back through Write, Send and SendString.
  EXPECT_FALSE(MessageFlusher(recorder).SendString("hi"));
}

}  // namespace
}  // namespace log_server
