/*
 * Checks how KIVO_* variables fill an option set: how an option name maps to a variable name,
 * which variables are applied, skipped or refused, and which warnings and errors result. The
 * environment is passed in as NAME=value strings, so the cases do not depend on the process's own
 * variables.
 */
#include "common/utils/flag/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/utils/flag/testing_options.h"

namespace flag {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Fixture;

TEST(Environment, FlagToEnv) {
  EXPECT_EQ(FlagToEnv("KIVO", "rotate-log-files-end-of-day"), "KIVO_ROTATE_LOG_FILES_END_OF_DAY");
  // Letters are only upper-cased, so a camel-case boundary gets no underscore, while a dash
  // becomes one.
  EXPECT_EQ(FlagToEnv("KIVO", "configUpdateInterval"), "KIVO_CONFIGUPDATEINTERVAL");
  EXPECT_EQ(FlagToEnv("KIVO", "listen_addr"), "KIVO_LISTEN_ADDR");
  EXPECT_EQ(FlagToEnv("KIVO", "v"), "KIVO_V");
}

TEST(Environment, FillsUnsetOptionsAndWarnsAboutShadowedOnes) {
  Fixture f;
  // Both options now count as set, so their variables below may only cause warnings, even the
  // empty KIVO_ENABLE_AUTH.
  f.set.Parse({"-listen_addr", ":2", "-enable-auth"});
  std::ostringstream warnings;
  std::vector<std::string> refused;
  Error err = SetFlagsFromEnv(
      "KIVO", f.set,
      {"PATH=/bin", "KIVO_LISTEN_ADDR=:1", "KIVO_ENABLE_AUTH=", "KIVO_CIPHER_SUITES=a, b",
       "KIVO_TIMEOUT=", "KIVO_MAX_LOG_SIZE=abc", "KIVO_CONFIGUPDATEINTERVAL=5s", "KIVO_UNKNOWN=1"},
      warnings, &refused);
  EXPECT_EQ(err, "invalid value \"abc\" for KIVO_MAX_LOG_SIZE: parse error");
  EXPECT_THAT(refused, ElementsAre(*err));
  EXPECT_EQ(f.options.listen_addr.Get(), ":2");
  EXPECT_THAT(f.options.cipher_suites.Get(), ElementsAre("a", " b"));
  EXPECT_EQ(f.options.timeout.Get(), 90s) << "an empty variable is skipped";
  EXPECT_EQ(f.options.interval.Get(), 5s);
  EXPECT_TRUE(f.set.IsSet("configUpdateInterval"));
  // The refused text leaves 0 in place of the default 1024, yet the option does not count as set.
  EXPECT_EQ(f.options.max_log_size.Get(), 0);
  EXPECT_FALSE(f.set.IsSet("max-log-size"));
  EXPECT_EQ(warnings.str(),
            "WARNING: conflicting environment variable  KIVO_LISTEN_ADDR  is shadowed by "
            "corresponding command-line flag (either unset environment variable or disable "
            "flag)\n"
            "WARNING: conflicting environment variable  KIVO_ENABLE_AUTH  is shadowed by "
            "corresponding command-line flag (either unset environment variable or disable "
            "flag)\n");
}

TEST(Environment, LastRefusedValueIsReturned) {
  Fixture f;
  std::ostringstream warnings;
  Error err = SetFlagsFromEnv("KIVO", f.set, {"KIVO_ENABLE_AUTH=yes", "KIVO_TIMEOUT=1"}, warnings);
  // "yes" is refused as well, but the later refusal, that of the timeout, is the one returned.
  EXPECT_EQ(err, "invalid value \"1\" for KIVO_TIMEOUT: parse error");
  EXPECT_FALSE(f.options.enable_auth.Get());
  EXPECT_EQ(warnings.str(), "");
}

}  // namespace
}  // namespace flag
