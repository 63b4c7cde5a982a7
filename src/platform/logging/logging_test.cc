/*
 * Checks the logger's option values and what glog does once Start has applied them. The option
 * tests stay in this process: they go through a Fixture, whose flag set writes into its own
 * Options, or call a parser directly. Tests that need Start run it in a child through EXPECT_EXIT,
 * because it acts once per process and changes glog's global state. The child reports back by its
 * exit status and, for the fatal message, by its standard error text.
 */
#include "platform/logging/logging.h"

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// The registered values keep pointers into `options`, so a Fixture must stay where it was built:
// the set of a copy would still write to the first one's options.
struct Fixture {
  flag::FlagSet set{"prog", flag::ErrorHandling::ContinueOnError};
  Options options;
  std::ostringstream output, stdout_text;
  Fixture() {
    set.SetOutput(&output);
    set.SetStdout(&stdout_text);
    RegisterFlags(set, options);
  }
};

// A default is listed only where it differs from the value's zero text: "error" is shown for
// stderrthreshold, whose zero text is "info", but nothing for v, whose default 0 is its zero text.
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
  // A refused text must leave the default in place, so those rows show "error", "0" or nothing.
  // "99999999999" fits 64 bits but not the 32 that v allows. "a=1," fails on its last comma: the
  // parser goes round once more with an empty item, which has no '='.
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
    // A new set for each row, so that a refused text shows the default and not what an earlier row
    // stored.
    Fixture f;
    EXPECT_EQ(!f.set.Set(c.name, c.text).has_value(), c.accepted) << c.name << " " << c.text;
    EXPECT_EQ(f.set.Lookup(c.name)->value->String(), c.shown) << c.name << " " << c.text;
  }
  std::vector<std::pair<std::string, int>> modules;
  ASSERT_TRUE(ParseVmodule("server=2,http*=-1", &modules));
  EXPECT_THAT(modules, ElementsAre(Pair("server", 2), Pair("http*", -1)));
}

// glog is initialised once per process, so Start runs in children.
[[noreturn]] void LogIntoDirectoryAndExit(const std::string& dir) {
  Fixture f;
  f.set.Set("log_dir", dir);
  f.set.Set("alsologtostderr", "false");
  f.set.Set("v", "2");
  // The options must be set by now, as Start copies them into glog's flags and later changes would
  // not reach it.
  Start("kivo_test", f.options);
  LOG(INFO) << "info line";
  LOG(WARNING) << "warning line";
  VLOG(2) << "verbose line";
  VLOG(3) << "too verbose line";
  // Info lines wait in a batch and in glog's own buffer; without the flush the file read below
  // could lack them.
  google::FlushLogFiles(google::GLOG_INFO);
  std::ifstream info(dir + "/kivo_test.INFO");
  std::stringstream text;
  text << info.rdbuf();
  // glog creates a severity's file at its first message, so with nothing logged above a warning
  // there must be no ERROR link.
  bool ok = fs::is_symlink(dir + "/kivo_test.INFO") && fs::is_symlink(dir + "/kivo_test.WARNING") &&
            !fs::exists(dir + "/kivo_test.ERROR") &&
            text.str().find("info line") != std::string::npos &&
            text.str().find("verbose line") != std::string::npos &&
            text.str().find("too verbose") == std::string::npos;
  // Leaves without running exit handlers or static destructors; 3 tells a failed check from a
  // clean end.
  std::_Exit(ok ? 0 : 3);
}

TEST(Start, WritesOneFilePerSeverityWithLinks) {
  char pattern[] = "/tmp/kivo_log_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  EXPECT_EXIT(LogIntoDirectoryAndExit(dir), ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

// Standard error is block buffered and _exit does not write stdio buffers out, so the text arrives
// only if the failure function flushes it. The pattern takes the line either first or after other
// output.
TEST(Start, FatalFlushesAndExitsWith255) {
  EXPECT_EXIT(
      {
        Fixture f;
        f.set.Set("logtostderr", "true");
        f.set.Set("skip_headers", "true");
        Start("kivo_test", f.options);
        LOG(FATAL) << "the end";
      },
      ::testing::ExitedWithCode(255), "\nthe end\n|^the end\n");
}

}  // namespace
}  // namespace platform::logging
