/*
 * Exercises the process-wide option set with command lines and environment variables. The set
 * lives as long as the process, so the tests share its state; cases that end the process run as
 * death tests in a child, whose changes to options and environment never reach the parent.
 */
#include "common/utils/flag/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/utils/flag/environment.h"
#include "common/utils/flag/testing_options.h"

namespace flag {
namespace {

using ::testing::ElementsAre;

// The process-wide set, the mend and the process environment.
class ProcessWide : public ::testing::Test {
 protected:
  // The set outlives the suite, so the guard keeps a repeated set-up in the same process from
  // registering the options twice.
  static void SetUpTestSuite() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    CommandLine().StringVar(&listen_addr, "listen_addr", "", "Listen address.");
    CommandLine().BoolVar(&use_https, "use-https", false, "Use HTTPS.");
    CommandLine().IntVar(&max_log_size, "max-log-size", 1024, "Max size.");
    StringListVar(&suites, "cipher-suites", "x, y", "Suites.");
  }
  // The pointers refer to the strings in `args`, which must stay alive and unchanged while the
  // result is used. The closing null is not part of argc.
  static std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
  }
  static inline Setting<std::string> listen_addr;
  static inline Setting<bool> use_https;
  static inline Setting<std::int64_t> max_log_size;
  static inline Setting<std::vector<std::string>> suites;
};

TEST_F(ProcessWide, ParseProcessArgsReportsMalformedButNotHelpOrUnknown) {
  std::ostringstream output, stdout_text;
  CommandLine().SetOutput(&output);
  CommandLine().SetStdout(&stdout_text);
  std::vector<std::string> args = {"/opt/kivo-registry", "-listen_addr", ":1", "-x", "y"};
  auto argv = Argv(args);
  EXPECT_EQ(ParseProcessArgs(5, argv.data()), std::nullopt);
  EXPECT_THAT(GetUnknownArgs(), ElementsAre("x", "y"));
  EXPECT_EQ(CommandLine().Name(), "/opt/kivo-registry");

  args = {"/opt/kivo-registry", "-h"};
  // Assigning `args` may have moved or freed the old strings, so the pointers are taken again.
  argv = Argv(args);
  EXPECT_EQ(ParseProcessArgs(2, argv.data()), std::nullopt);
  // StartsWith also shows that the unknown arguments of the first parse printed nothing.
  EXPECT_THAT(output.str(),
              ::testing::StartsWith("Usage of /opt/kivo-registry:\n\n-cipher-suites"));

  args = {"/opt/kivo-registry", "-max-log-size", "abc", "-use-https"};
  argv = Argv(args);
  EXPECT_EQ(ParseProcessArgs(4, argv.data()),
            "invalid value \"abc\" for flag -max-log-size: parse error");
  // Detaches the local streams, which end with this test while the set lives on.
  CommandLine().SetOutput(nullptr);
  CommandLine().SetStdout(nullptr);
}

TEST_F(ProcessWide, MalformedCommandLineEndsStartUpWithOne) {
  // The misspelt option is merely unknown; it is the value 1x that ends the process.
  std::vector<std::string> args = {"kivo-registry", "-use-httpz", "-max-log-size=1x", "-use-https"};
  auto argv = Argv(args);
  EXPECT_EXIT(ParseProcessArgsOrExit(4, argv.data()), ::testing::ExitedWithCode(1),
              "invalid value \"1x\" for flag -max-log-size: parse error\nUsage of kivo-registry:");
}

TEST_F(ProcessWide, HelpAndUnknownDoNotEndStartUp) {
  std::vector<std::string> args = {"kivo-registry", "-nope", "-h"};
  auto argv = Argv(args);
  // Status 7 can only come from the line after the parse, so it proves that control returned.
  EXPECT_EXIT(
      {
        ParseProcessArgsOrExit(3, argv.data());
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "Usage of kivo-registry:");
}

TEST_F(ProcessWide, RefusedEnvironmentValueEndsStartUpWithOne) {
  EXPECT_EXIT(
      {
        setenv("KIVO_USE_HTTPS", "yes", 1);
        SetProcessFlagsFromEnvOrExit("KIVO");
      },
      ::testing::ExitedWithCode(1), "invalid value \"yes\" for KIVO_USE_HTTPS: parse error\n");
  // An option already set on the command line ignores its variable, so use-https and cipher-suites
  // must still be unset in the parent. The list is split at the comma without trimming, which
  // leaves " b"; status 8 would mean a wrong value.
  EXPECT_EXIT(
      {
        setenv("KIVO_USE_HTTPS", "true", 1);
        setenv("KIVO_CIPHER_SUITES", "a, b", 1);
        SetProcessFlagsFromEnvOrExit("KIVO");
        std::exit(use_https.Get() && suites.Get().size() == 2 && suites.Get()[1] == " b" ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace flag
