// The info line written without glog's lock is glog's own line: the same
// bytes (but for the time) in the info file and on standard error, and the
// cases that must go through glog do.
#include "platform/logging/info_line.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/logging/logging.h"

namespace platform::logging {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> LinesWith(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The line with its time and source line number masked.
std::string Shape(const std::string& line) {
  static const std::regex stamp(R"(^I\d{8} \d\d:\d\d:\d\d\.\d{6} )");
  static const std::regex source(R"(\.cc:\d+\] )");
  return std::regex_replace(std::regex_replace(line, stamp, "I<time> "), source, ".cc:<n>] ");
}

struct Case {
  const char* name;
  void (*adjust)(Options&);
  int info_file_lines;  // lines with the text in the info file
  int stderr_lines;     // ... and on standard error
  // log_backtrace_at names InfoLine's call: the line goes through glog,
  // whose sink writes a stack trace after it.
  bool backtrace_at_it = false;
};

// glog is initialised once per process, so each case runs in a child: it
// logs the same text with LOG(INFO) and with InfoLine, and exits 0 when
// both lines are where the case expects them and alike.
[[noreturn]] void LogBothAndExit(const Case& c, const std::string& dir) {
  std::string err_path = dir + "/stderr";
  if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) std::_Exit(2);
  Options options;
  options.log_dir = dir;
  c.adjust(options);
  const int info_line_at = __LINE__ + 7;  // InfoLine's call below
  if (c.backtrace_at_it) {
    options.log_backtrace_at = "info_line_test.cc:" + std::to_string(info_line_at);
  }
  Start("kivo_test", options);
  const std::string text = "served /files/a b.txt";
  LOG(INFO) << text;
  InfoLine(__FILE__, __LINE__, text);
  google::FlushLogFiles(google::GLOG_INFO);
  std::fflush(stderr);
  auto in_file = LinesWith(dir + "/kivo_test.INFO", text);
  auto on_stderr = LinesWith(err_path, text);
  bool ok = static_cast<int>(in_file.size()) == c.info_file_lines &&
            static_cast<int>(on_stderr.size()) == c.stderr_lines &&
            LinesWith(err_path, "stack trace:").size() == (c.backtrace_at_it ? 1u : 0u);
  for (const auto* lines : {&in_file, &on_stderr}) {
    if (lines->size() == 2) ok = ok && Shape((*lines)[0]) == Shape((*lines)[1]);
  }
  if (!ok) {
    std::printf("file:\n");
    for (auto& l : in_file) std::printf("%s\n", l.c_str());
    std::printf("stderr:\n");
    for (auto& l : on_stderr) std::printf("%s\n", l.c_str());
  }
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 3);
}

TEST(InfoLine, WritesGlogsLineWhereGlogWould) {
  const std::vector<Case> cases = {
      {"file and standard error", [](Options&) {}, 2, 2},
      {"file only", [](Options& o) { o.alsologtostderr = false; }, 2, 0},
      {"info threshold for standard error",
       [](Options& o) {
         o.alsologtostderr = false;
         o.stderrthreshold = kInfo;
       },
       2, 2},
      {"no prefix", [](Options& o) { o.skip_headers = true; }, 2, 2},
      {"standard error only (through glog)", [](Options& o) { o.logtostderr = true; }, 0, 2},
      {"at the backtrace location (through glog)", [](Options& o) { o.alsologtostderr = false; }, 2,
       0, true},
  };
  for (const Case& c : cases) {
    char pattern[] = "/tmp/kivo_info_line_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    EXPECT_EXIT(LogBothAndExit(c, dir), ::testing::ExitedWithCode(0), "") << c.name;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace platform::logging
