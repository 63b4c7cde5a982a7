/*
 * Exercises option parsing and the logger's real output: link files, severity filtering, the fatal
 * exit status and the escaping of control bytes. Each start-up case runs in a death-test child,
 * which starts the logger, logs, flushes, reads its own files back and reports the verdict through
 * its exit status. The parent makes a fresh temporary directory for cases that write files,
 * compares the status and then removes the directory.
 */
#include "platform/logging/logging.h"

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/logging/info_line.h"

namespace platform::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ParseVmodule, PatternsWithSignedLevels) {
  std::vector<std::pair<std::string, int>> modules;
  ASSERT_TRUE(ParseVmodule("server=2,http*=-1", &modules));
  EXPECT_THAT(modules, ElementsAre(Pair("server", 2), Pair("http*", -1)));
}

// glog is initialised once per process, so Start runs in children.
[[noreturn]] void LogIntoDirectoryAndExit(const std::string& dir) {
  Options options;
  options.log_dir = dir;
  options.alsologtostderr = false;
  options.v = 2;
  Start("kivo_test", options);
  LOG(INFO) << "info line";
  LOG(WARNING) << "warning line";
  VLOG(2) << "verbose line";
  VLOG(3) << "too verbose line";
  // Messages may still be buffered, so the files are read only after this flush of info and
  // everything above it.
  google::FlushLogFiles(google::GLOG_INFO);
  std::ifstream info(dir + "/kivo_test.INFO");
  std::stringstream text;
  text << info.rdbuf();
  // No error was logged, so an ERROR link must not exist. "verbose line" is also part of "too
  // verbose line", so the last check is what proves the match came from VLOG(2) and that VLOG(3)
  // was dropped at v = 2.
  bool ok = fs::is_symlink(dir + "/kivo_test.INFO") && fs::is_symlink(dir + "/kivo_test.WARNING") &&
            !fs::exists(dir + "/kivo_test.ERROR") &&
            text.str().find("info line") != std::string::npos &&
            text.str().find("verbose line") != std::string::npos &&
            text.str().find("too verbose") == std::string::npos;
  std::_Exit(ok ? 0 : 3);
}

TEST(Start, WritesOneFilePerSeverityWithLinks) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/kivo_log_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  EXPECT_EXIT(LogIntoDirectoryAndExit(dir), ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

TEST(Start, FatalFlushesAndExitsWith255) {
  EXPECT_EXIT(
      {
        Options options;
        options.logtostderr = true;
        options.skip_headers = true;
        Start("kivo_test", options);
        LOG(FATAL) << "the end";
      },
      ::testing::ExitedWithCode(255), "\nthe end\n|^the end\n");
}

// A message that carries a line break and the start of a line of its own
// (text a client sent) stays one line in every file and on standard error,
// whichever way it is logged.
struct ForgeryCase {
  const char* name;
  void (*adjust)(Options&);        // log_file relative to the log directory
  std::vector<const char*> files;  // under the log directory; "stderr" too
};

const char kForged[] = "E1218 14:44:00.000000 12345 auth_handler.cc:42] FORGED";

[[noreturn]] void LogForgeriesAndExit(const ForgeryCase& c, const std::string& dir) {
  // Standard error becomes a file in the directory, so the loop below can check it like any log
  // file.
  if (std::freopen((dir + "/stderr").c_str(), "w", stderr) == nullptr) std::_Exit(2);
  Options options;
  options.log_dir = dir;
  c.adjust(options);
  if (!options.log_file.empty()) options.log_file = dir + "/" + options.log_file;
  Start("kivo_test", options);
  const std::string text = std::string("GET /files/x\n") + kForged + "\r\n" + kForged + "\x1b[2K";
  LOG(INFO) << "info " << text;
  LOG(ERROR) << "error " << text;
  InfoLine(__FILE__, __LINE__, "InfoLine " + text);
  google::FlushLogFiles(google::GLOG_INFO);
  std::fflush(stderr);
  bool ok = true;
  for (const char* name : c.files) {
    std::ifstream in(dir + "/" + name);
    int lines = 0, escaped = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
      if (line.find(std::string("x\\n") + kForged + "\\r\\n" + kForged + "\\x1b[2K") !=
          std::string::npos) {
        ++escaped;
      }
      // An unescaped line feed would make getline return the forged text as a line of its own,
      // starting with E1218; rfind at position 0 matches only there.
      if (line.rfind("E1218", 0) == 0 || line.find('\r') != std::string::npos ||
          line.find('\x1b') != std::string::npos) {
        std::printf("%s: forged: %s\n", name, line.c_str());
        ok = false;
      }
    }
    // A missing or empty file yields no lines and fails too, so a case cannot pass by logging
    // nothing.
    if (escaped == 0 || lines == 0) {
      std::printf("%s: %d lines, %d escaped\n", name, lines, escaped);
      ok = false;
    }
  }
  // _Exit does not flush stdio, so the diagnostics would be lost without this.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 3);
}

TEST(Start, EveryMessageIsOneLine) {
  const std::vector<ForgeryCase> cases = {
      {"files and standard error",
       [](Options&) {},
       {"kivo_test.INFO", "kivo_test.ERROR", "stderr"}},
      {"standard error only", [](Options& o) { o.logtostderr = true; }, {"stderr"}},
      {"one log file, info on standard error",
       [](Options& o) {
         o.log_file = "one.log";
         o.alsologtostderr = false;
         // With alsologtostderr off, this threshold alone sends info messages to standard error.
         o.stderrthreshold = kInfo;
       },
       {"one.log", "stderr"}},
      {"no prefix", [](Options& o) { o.skip_headers = true; }, {"kivo_test.INFO", "stderr"}},
  };
  for (const ForgeryCase& c : cases) {
    char pattern[] = "/tmp/kivo_log_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    EXPECT_EXIT(LogForgeriesAndExit(c, dir), ::testing::ExitedWithCode(0), "") << c.name;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace platform::logging
