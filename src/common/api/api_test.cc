/*
 * Drives the envelope writer and the OPTIONS answer directly, with a Recorder in place of a real
 * response writer, and compares the recorded status, body and headers. Expected bodies are exact
 * strings, so key order, escaping and the final newline are all part of what is checked.
 */
#include "common/api/api.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/http/testing/recorder.h"

namespace api {
namespace {

using platform::http::testing::Recorder;
using platform::http::testing::TestRequest;

TEST(ApiEnvelope, BodyLeftOutWhenAbsent) {
  struct Case {
    StandardResponse response;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"OK", "", std::nullopt}, 200, "{\"status\":\"OK\",\"message\":\"\"}\n"},
      {{"FAIL", "Unauthorized", std::nullopt},
       403,
       "{\"status\":\"FAIL\",\"message\":\"Unauthorized\"}\n"},
      {{"OK", "", boost::json::array{}}, 200, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n"},
      {{"OK", "", boost::json::value(nullptr)},
       200,
       "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n"},
      {{"FAIL", "a<b&c>", boost::json::object{{"k", "\xe2\x80\xa8"}}},
       400,
       "{\"status\":\"FAIL\",\"message\":\"a\\u003cb\\u0026c\\u003e\",\"body\":{\"k\":\"\\u2028\"}}"
       "\n"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    WriteResponse(recorder, c.response, c.status);
    EXPECT_EQ(recorder.Status(), c.status);
    EXPECT_EQ(recorder.body, c.body);
    // The envelope leaves the content type to whoever wires the route.
    EXPECT_FALSE(recorder.SentHeader().Has("Content-Type"));
  }
  StandardResponse response{"OK", "done", std::nullopt};
  EXPECT_EQ(response.GetStatus(), "OK");
  EXPECT_EQ(response.GetMessage(), "done");
}

TEST(ApiEnvelope, UnwritableBodyAnswers500) {
  Recorder recorder;
  // JSON has no form for NaN, so rendering throws. The requested 200 must not have been sent by
  // then, or the 500 could not be recorded.
  WriteResponse(recorder, {"OK", "", boost::json::value(std::nan(""))}, 200);
  EXPECT_EQ(recorder.Status(), 500);
  EXPECT_EQ(recorder.body, "");
}

TEST(ApiOptions, AddsCorsHeadersAndEmptyOk) {
  Recorder recorder;
  TestRequest request("OPTIONS", "/config/v1/auth");
  // An earlier value is put in place first: both must be present afterwards, in this order, which
  // shows that the handler adds and does not replace.
  recorder.Header().Add("Access-Control-Allow-Methods", "HEAD");
  HandleOptions(recorder, request.request);
  EXPECT_EQ(recorder.Status(), 200);
  EXPECT_TRUE(recorder.HeaderWritten());
  EXPECT_EQ(recorder.body, "");
  const auto& header = recorder.SentHeader();
  EXPECT_EQ(header.Values("Access-Control-Allow-Methods"),
            (std::vector<std::string>{"HEAD", "GET, POST, DELETE, PUT"}));
  EXPECT_EQ(header.Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  EXPECT_EQ(header.Get("Access-Control-Request-Headers"), "origin, content-type");
}

}  // namespace
}  // namespace api
