/*
 * Checks order and single use: "b" runs before "a", a second run adds nothing, and a third runs
 * only the new "c".
 */
#include "platform/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::shutdown {
namespace {

TEST(ShutdownTest, HooksRunOnceNewestFirst) {
  std::string order;
  AtStop([&] { order += "a"; });
  AtStop([&] { order += "b"; });
  RunStopHooks();
  EXPECT_EQ(order, "ba");
  RunStopHooks();
  EXPECT_EQ(order, "ba");
  AtStop([&] { order += "c"; });
  RunStopHooks();
  EXPECT_EQ(order, "bac");
}

}  // namespace
}  // namespace platform::shutdown
