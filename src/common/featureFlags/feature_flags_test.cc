/*
 * Checks that a flag map starts empty, reads absent names as off and is replaced whole by Set, and
 * that the server's set holds exactly the expected names.
 */
#include "common/featureFlags/feature_flags.h"

#include <gtest/gtest.h>

namespace featureFlags {
namespace {

TEST(FeatureFlagsTest, SetReadAndReplace) {
  FeatureFlags flags = NewFeatureFlags();
  EXPECT_TRUE(flags.GetFlags().empty());
  EXPECT_FALSE(flags.IsEnabled("groups")) << "absent means off";
  flags.Enable("groups");
  EXPECT_TRUE(flags.IsEnabled("groups"));
  flags.Disable("groups");
  EXPECT_FALSE(flags.IsEnabled("groups"));
  EXPECT_EQ(flags.GetFlags().size(), 1u) << "a disabled flag stays in the map";
  flags.Set({{"a", true}, {"b", false}});
  EXPECT_EQ(flags.GetFlags(), (std::map<std::string, bool>{{"a", true}, {"b", false}}));
  EXPECT_FALSE(flags.IsEnabled("groups"));
}

TEST(FeatureFlagsTest, TheServerHasItsEightFeaturesEnabled) {
  // Comparing whole maps also fails on an extra name or one set to false, so a change to the
  // server's list must be made here too.
  std::map<std::string, bool> expected;
  for (const char* name : {"authentication", "basic-authentication", "basicAuth", "eventLogging",
                           "groups", "nodeUpgrade", "priority", "registry-dynamic-config"}) {
    expected[name] = true;
  }
  EXPECT_EQ(NewServerFeatureFlags().GetFlags(), expected);
}

}  // namespace
}  // namespace featureFlags
