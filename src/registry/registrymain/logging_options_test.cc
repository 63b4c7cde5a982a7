/*
 * Checks the logging options from the outside: how they are listed, which texts they accept, and
 * what LoggingOptionsOf hands on. Every test builds its own Fixture, which ties a private flag set
 * to a private LoggingSettings, so nothing here touches CommandLine() or ProcessLoggingSettings().
 * Texts go in through FlagSet::Set and are read back either as the flag's String() or as a field
 * of platform::logging::Options.
 */
#include "registry/registrymain/logging_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace registrymain {
namespace {

// The set is given the addresses of the two streams and writes parsed values into options, so they
// have to live together for as long as the set is used.
struct Fixture {
  flag::FlagSet set{"prog", flag::ErrorHandling::ContinueOnError};
  LoggingSettings options;
  std::ostringstream output, stdout_text;
  Fixture() {
    set.SetOutput(&output);
    set.SetStdout(&stdout_text);
    RegisterLoggingOptions(set, options);
  }
};

// The whole text is compared, so a change of order, spacing or help wording fails here. Flags come
// out sorted by name, and a default is printed only where it is not the zero value: v at 0 and the
// empty strings show none.
TEST(LoggerOptions, ListingIsByteExact) {
  Fixture f;
  f.set.PrintDefaults();
  EXPECT_EQ(
      f.output.str(),
      "\n-alsologtostderr                       log to standard error as well as files "
      "(default: \"true\")\n"
      "\n-log_backtrace_at (value)              when logging hits line file:N, emit a stack "
      "trace\n"
      "\n-log_dir (string)                      If non-empty, write log files in this directory\n"
      "\n-log_file (string)                     If non-empty, use this log file\n"
      "\n-logtostderr                           log to standard error instead of files\n"
      "\n-skip_headers                          If true, avoid header prefixes in the log "
      "messages\n"
      "\n-stderrthreshold (value)               logs at or above this threshold go to stderr "
      "(default: \"error\")\n"
      "\n-v (value)                             number for the log level verbosity\n"
      "\n-vmodule (value)                       comma-separated list of pattern=N settings for "
      "file-filtered logging\n");
}

TEST(LoggerOptions, ValuesAcceptAndRefuse) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    const char* shown;  // String() afterwards
  };
  // A refused text must leave the default, hence "error" after "loud". 99999999999 is refused
  // because it exceeds the 32-bit maximum 2147483647, and "a=1," because the trailing comma leaves
  // an empty entry.
  const Case cases[] = {
      {"stderrthreshold", "WARNING", true, "warning"},
      {"stderrthreshold", "3", true, "fatal"},
      {"stderrthreshold", "loud", false, "error"},
      {"v", "3", true, "3"},
      {"v", "0x3", false, "0"},
      {"v", "99999999999", false, "0"},
      {"vmodule", "server=2,http*=4", true, "server=2,http*=4"},
      {"vmodule", "server", false, ""},
      {"vmodule", "server=x", false, ""},
      {"vmodule", "a=1,", false, ""},
      {"log_backtrace_at", "main.cc:42", true, "main.cc:42"},
      {"log_backtrace_at", "main.cc", false, ""},
      {"log_backtrace_at", "main.cc:0", false, ""},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case, so that a refused text is compared with the default and not
    // with what an earlier case set.
    Fixture f;
    // Set returns an error or nullopt, so an empty result means the text was accepted.
    EXPECT_EQ(!f.set.Set(c.name, c.text).has_value(), c.accepted) << c.name << " " << c.text;
    EXPECT_EQ(f.set.Lookup(c.name)->value->String(), c.shown) << c.name << " " << c.text;
  }
}

// Start gets every option as it was set.
TEST(LoggerOptions, HandedToStartAsSet) {
  Fixture f;
  // Taken before any Set call. The texts below all differ from these defaults, so an option that
  // was not carried over would show up.
  platform::logging::Options defaults = LoggingOptionsOf(f.options);
  EXPECT_EQ(defaults.alsologtostderr, true);
  EXPECT_EQ(defaults.stderrthreshold, platform::logging::kError);
  for (const auto& [name, text] :
       std::vector<std::pair<const char*, const char*>>{{"log_dir", "/var/log/k"},
                                                        {"log_file", "k.log"},
                                                        {"logtostderr", "true"},
                                                        {"alsologtostderr", "false"},
                                                        {"v", "3"},
                                                        {"skip_headers", "true"},
                                                        {"stderrthreshold", "warning"},
                                                        {"vmodule", "server=2"},
                                                        {"log_backtrace_at", "main.cc:42"}}) {
    // Stops the test at the first refused text, since the field checks below presume that all were
    // set.
    ASSERT_EQ(f.set.Set(name, text), std::nullopt) << name;
  }
  platform::logging::Options options = LoggingOptionsOf(f.options);
  EXPECT_EQ(options.log_dir, "/var/log/k");
  EXPECT_EQ(options.log_file, "k.log");
  EXPECT_TRUE(options.logtostderr);
  EXPECT_FALSE(options.alsologtostderr);
  EXPECT_EQ(options.v, 3);
  EXPECT_TRUE(options.skip_headers);
  EXPECT_EQ(options.stderrthreshold, platform::logging::kWarning);
  EXPECT_EQ(options.vmodule, "server=2");
  EXPECT_EQ(options.log_backtrace_at, "main.cc:42");
}

}  // namespace
}  // namespace registrymain
