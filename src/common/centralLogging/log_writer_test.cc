/*
 * Exercises the log writer and its retention on a real file system: each test with files makes a
 * temporary directory, writes messages through a LogWriter and then reads back the dated files and
 * the link. Content is compared only after PushAll, FlushAll, a periodic flush or the writer's
 * destruction, because lines sit in a buffer until then; that is why many writers live in an inner
 * block. A MaybeError counts as true when it holds an error, so ASSERT_FALSE around a Write means
 * success. Tests that depend on dates pass a clock moved by hand, while file ages are set directly
 * on the files.
 */
#include "common/centralLogging/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/centralLogging/testing_clock.h"

namespace centralLogging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory for one test, removed with everything in it. Tests declare it before the
// writer, so that it is destroyed after the writer has flushed and closed its files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kivo-logwriter-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the pattern itself and returns a pointer into
    // it, so the string must be writable, and path_ takes a copy before the pattern goes out of
    // scope.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the program from a destructor.
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testing::ManualClock;

// 5 March 2020 14:07:09 local time.
TimePoint Example() {
  tm parts{};
  // tm counts years from 1900 and months from 0, so 120 is 2020 and 2 is March. The expected file
  // names and headers are local time too, so they match whatever the machine's time zone.
  parts.tm_year = 120;
  parts.tm_mon = 2;
  parts.tm_mday = 5;
  parts.tm_hour = 14;
  parts.tm_min = 7;
  parts.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving time applies.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&parts));
}

// A missing file reads as an empty string, so checks that some text is absent also hold when there
// is no file; the polling loop below relies on no error being raised.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Dated files of a service directory, by name.
std::vector<std::string> DatedFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // is_regular_file follows links, so the service's link to its current file would pass as a
    // second regular file without the symlink check.
    if (entry.is_regular_file(/*follows links*/) && !entry.is_symlink()) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory order is unspecified. The fixed-width timestamp in the names makes sorting by name
  // put files from different seconds in time order, which tests use when they take files[1] as the
  // newer one.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogWriterTest, FirstMessageCreatesDirectoryDatedFileHeaderAndLink) {
  TempDir dir;
  ManualClock clock(Example());
  {
    LogWriter writer(dir.path(), {}, clock.AsClock());
    ASSERT_FALSE(writer.Write(Message("node1", "registry", "10.0.0.5:53211", "hello")));
  }  // the destructor flushes
  fs::path service = fs::path(dir.path()) / "registry";
  // The writer runs inside the test process, so the pid in the file name is the test's own.
  const std::string name = "registry.log.20200305-140709." + std::to_string(::getpid());
  ASSERT_EQ(DatedFiles(service), std::vector<std::string>{name});
  // The link must hold the bare file name, not a path, so it stays valid if the log directory is
  // moved or mounted elsewhere.
  EXPECT_EQ(fs::read_symlink(service / "registry.log"), fs::path(name));
  EXPECT_EQ(ReadAll(service / "registry.log"),
            "Log file created at: 2020/03/05 14:07:09\n10.0.0.5:53211 (node1) hello \n");
}

TEST(LogWriterTest, EventsGoToTheEventServiceAsSortedJson) {
  TempDir dir;
  {
    LogWriter writer(dir.path(), {});
    Event event;
    ASSERT_FALSE(EventFromJson(boost::json::parse(R"({"b":2,"a":1})"), event));
    ASSERT_FALSE(writer.Write(event));
  }
  std::string text = ReadAll(fs::path(dir.path()) / "event" / "event.log");
  // The leading line break shows that the event starts a line of its own after the header; the
  // keys arrive as b, a and must come out as a, b.
  EXPECT_NE(text.find("\n{\"a\":1,\"b\":2}\n"), std::string::npos) << text;
}

TEST(LogWriterTest, LinesBecomeVisibleOnPushAndSurviveFlushAll) {
  TempDir dir;
  // An interval of one hour keeps the flush task from writing the buffer during the test, so only
  // the explicit calls can make lines visible.
  LogWriter writer(dir.path(), {}, SystemClock(), std::chrono::hours(1));
  ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "one")));
  fs::path link = fs::path(dir.path()) / "svc" / "svc.log";
  EXPECT_EQ(ReadAll(link).find("one"), std::string::npos);  // still buffered
  writer.PushAll();
  EXPECT_NE(ReadAll(link).find("h (m) one \n"), std::string::npos);
  ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "two")));
  writer.FlushAll();  // what the stop hook runs
  EXPECT_NE(ReadAll(link).find("h (m) two \n"), std::string::npos);
}

TEST(LogWriterTest, TheFlushTaskWritesBuffersPeriodically) {
  TempDir dir;
  LogWriter writer(dir.path(), {}, SystemClock(), 50ms);
  ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "periodic")));
  fs::path link = fs::path(dir.path()) / "svc" / "svc.log";
  // Polls for up to 200 times 10 ms, about two seconds, against a flush interval of 50 ms; a slow
  // machine gets time while a fast one stops early.
  for (int i = 0; i < 200 && ReadAll(link).find("periodic") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ReadAll(link).find("periodic"), std::string::npos);
}

TEST(LogWriterTest, SizeRotationStartsANewFileWithTheLineThatReachesTheLimit) {
  TempDir dir;
  ManualClock clock(Example());
  LogWriterOptions options;
  options.MaxFileSize = 1;  // 1,000,000 bytes
  // A formatted line is "h (m) " (6 bytes), the content, a blank and a line end: 6 + 99,990 + 1 +
  // 1 = 99,998 bytes. Ten lines alone give 999,980, just under the limit; only with the header's
  // 41 bytes do they reach 1,000,021. The test therefore also checks that the header counts
  // towards the size.
  std::string content(99'990, 'x');
  {
    LogWriter writer(dir.path(), options, clock.AsClock());
    // header (40) + 10 lines of 100,000 bytes reach the limit at the 10th.
    for (int i = 0; i < 10; ++i) {
      // Moves the time on so that the second file gets a later timestamp and sorts after the
      // first.
      clock.Advance(1s);
      ASSERT_FALSE(writer.Write(Message("m", "svc", "h", content)));
    }
  }
  fs::path service = fs::path(dir.path()) / "svc";
  auto files = DatedFiles(service);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::read_symlink(service / "svc.log"), fs::path(files[1]));
  EXPECT_LT(fs::file_size(service / files[0]), 1'000'000u);
  std::string second = ReadAll(service / files[1]);
  EXPECT_EQ(second.rfind("Log file created at: ", 0), 0u);
  // The header and the tenth line: the line that would reach the limit goes whole into the new
  // file, and the first file stays below the limit.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 2);
}

// With a limit of 0 even the first line rotates away from the file just created for it, leaving
// that one with its header only, hence 1 + 5 files. Timestamp and pid are the same for all of
// them, so the writer has to find a free name each time instead of opening an existing file.
TEST(LogWriterTest, RotationsWithinOneSecondNeverReuseAFile) {
  TempDir dir;
  ManualClock clock(Example());  // the clock stands still
  LogWriterOptions options;
  options.MaxFileSize = 0;  // every line rotates
  {
    LogWriter writer(dir.path(), options, clock.AsClock());
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "line" + std::to_string(i))));
    }
  }
  fs::path service = fs::path(dir.path()) / "svc";
  auto files = DatedFiles(service);
  ASSERT_EQ(files.size(), 6u);  // the first file and one per line
  // The contents are joined and searched without regard to order, since the timestamps cannot tell
  // these files apart.
  std::string all;
  for (const auto& name : files) all += ReadAll(service / name);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(all.find("h (m) line" + std::to_string(i) + " \n"), std::string::npos) << i;
  }
}

TEST(LogWriterTest, DayRotationHappensOnlyWhenTheDateChanges) {
  TempDir dir;
  ManualClock clock(Example());
  LogWriterOptions options;
  options.RotateAtEndOfDay = true;
  options.RotateAtMaxFileSize = false;
  {
    LogWriter writer(dir.path(), options, clock.AsClock());
    ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "a")));
    clock.Advance(9h);  // 23:07:09, same day
    ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "b")));
    EXPECT_EQ(DatedFiles(fs::path(dir.path()) / "svc").size(), 1u);
    clock.Advance(1h);  // past midnight
    ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "c")));
    EXPECT_EQ(DatedFiles(fs::path(dir.path()) / "svc").size(), 2u);
  }
  fs::path service = fs::path(dir.path()) / "svc";
  auto files = DatedFiles(service);
  ASSERT_EQ(files.size(), 2u);
  // 14:07:09 plus 9 and 1 hours is 00:07:09 on 6 March; the new file is named after the time of
  // the rotation, not after midnight.
  EXPECT_EQ(files[1].rfind("svc.log.20200306-000709.", 0), 0u);
  EXPECT_NE(ReadAll(service / "svc.log").find("h (m) c \n"), std::string::npos);
}

TEST(LogWriterTest, WithoutRotationOneFileLivesOn) {
  TempDir dir;
  ManualClock clock(Example());
  LogWriterOptions options;
  options.RotateAtMaxFileSize = false;
  // Either setting would rotate if it were on: a limit of 0 at every line, and steps of 48 hours
  // at every date check. One remaining file shows that both switches are respected.
  options.MaxFileSize = 0;
  {
    LogWriter writer(dir.path(), options, clock.AsClock());
    for (int i = 0; i < 3; ++i) {
      clock.Advance(48h);
      ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "x")));
    }
  }
  EXPECT_EQ(DatedFiles(fs::path(dir.path()) / "svc").size(), 1u);
}

void SetAge(const fs::path& path, TimePoint now, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::to_time_t(now) - age.count();
  timespec times[2] = {{when, 0}, {when, 0}};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself and not of its target, which the old-link
  // case needs. A failed ASSERT leaves only this helper; the calling test goes on, marked as
  // failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Both sides of the rounding with a limit of 7: 7 days 11 hours is 7.46 days, rounds to 7 and is
// kept, while 7 days 12 hours is 7.5, rounds to 8 and is removed.
TEST(CleanLogsTest, RemovesWhatIsOlderThanTheRetentionRoundedToDays) {
  TempDir dir;
  TimePoint now = std::chrono::system_clock::now();
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  } cases[] = {
      {"fresh", 0s, true},
      {"seven-days-eleven-hours", 7 * 24h + 11h, true},
      {"seven-days-twelve-hours", 7 * 24h + 12h, false},
      {"thirty-days", 30 * 24h, false},
  };
  for (const auto& c : cases) {
    std::ofstream(fs::path(dir.path()) / c.name) << "x";
    SetAge(fs::path(dir.path()) / c.name, now, c.age);
  }
  // The link is ten days old but its target is fresh: the link's own age must decide, and removing
  // it must leave the target alone.
  fs::create_symlink("fresh", fs::path(dir.path()) / "old-link");
  SetAge(fs::path(dir.path()) / "old-link", now, 10 * 24h);
  ASSERT_FALSE(CleanLogs(dir.path(), 7, now));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::path(dir.path()) / c.name), c.kept) << c.name;
  }
  EXPECT_FALSE(fs::is_symlink(fs::path(dir.path()) / "old-link"));
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "fresh"));  // not followed
}

TEST(CleanLogsTest, AMissingDirectoryIsAnError) {
  auto error = CleanLogs("/nonexistent/kivo-logs", 7, std::chrono::system_clock::now());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kIo);
}

TEST(LogWriterTest, RotationRunsRetentionForTheService) {
  TempDir dir;
  ManualClock clock(Example());
  LogWriterOptions options;
  options.MaxFileSize = 0;  // every line rotates
  options.DaysToKeepFiles = 1;
  fs::path service = fs::path(dir.path()) / "svc";
  fs::create_directories(service);
  std::ofstream(service / "svc.log.old") << "old";
  // The file is dated by the manual clock's start in 2020, not by today. Retention must measure
  // age with the writer's clock; by the system's clock the file would be years old and vanish at
  // the first write.
  SetAge(service / "svc.log.old", Example(), 0s);  // as old as the start
  LogWriter writer(dir.path(), options, clock.AsClock());
  ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "a")));
  // Retention runs on a thread of its own, so checking without waiting could look at the directory
  // before the run is over.
  writer.WaitForCleaning();
  EXPECT_TRUE(fs::exists(service / "svc.log.old"));
  clock.Advance(3 * 24h);
  ASSERT_FALSE(writer.Write(Message("m", "svc", "h", "b")));
  writer.WaitForCleaning();
  EXPECT_FALSE(fs::exists(service / "svc.log.old"));
}

TEST(LogWriterTest, NamesThatAreNotOnePathElementCreateNothing) {
  TempDir dir;
  // The log directory sits one level down so that a name such as "../escape" would leave its trace
  // inside the temporary directory, where the count at the end finds it.
  fs::path central = fs::path(dir.path()) / "central";
  fs::create_directories(central);
  {
    LogWriter writer(central.string(), {});
    for (std::string name :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
          std::string("../escape"), std::string("/abs"), std::string("nul\0x", 5)}) {
      auto error = writer.Write(Message("m", name, "h", "x"));
      ASSERT_TRUE(error) << name;
      EXPECT_EQ(error->kind, ErrorKind::kInvalidService);
    }
  }
  EXPECT_TRUE(fs::is_empty(central));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LogWriterTest, AServiceWhoseDirectoryCannotBeMadeFailsAndRetriesLater) {
  TempDir dir;
  std::ofstream(fs::path(dir.path()) / "blocked") << "a file where the directory would go";
  LogWriter writer(dir.path(), {});
  auto error = writer.Write(Message("m", "blocked", "h", "x"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kIo);
  // Once the obstacle is gone the same writer must succeed, so a failed creation may not leave the
  // service marked as broken.
  fs::remove(fs::path(dir.path()) / "blocked");
  EXPECT_FALSE(writer.Write(Message("m", "blocked", "h", "y")));
}

// Descriptors of this process, counted in /proc/self/fd.
int OpenDescriptors() {
  // Listing the directory takes a descriptor that is counted as well. It is in both the earlier
  // and the later count, so the difference between two calls is right.
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The content lines of a service's dated files, oldest file first.
std::vector<std::string> ServiceLines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const std::string& name : DatedFiles(dir)) {
    std::istringstream in(ReadAll(dir / name));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Log file created at: ", 0) != 0) lines.push_back(line);
    }
  }
  return lines;
}

TEST(LogWriterLimitsTest, ClosedFilesReopenInPlaceKeepingEveryLineInOrder) {
  // Files are closed to make room at the writer's own cap, or when the
  // descriptor budget has no more (none at all: each line's file is closed
  // again at once).
  struct Case {
    const char* name;
    std::size_t max_open_files;
    std::optional<std::size_t> budget;  // descriptors, when counted
    std::size_t open_at_most;
  };
  const Case cases[] = {
      {"cap", 3, std::nullopt, 3},
      {"budget", 128, 3, 3},
      {"no budget left", 128, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    constexpr int kServices = 12, kRounds = 30;
    const int before = OpenDescriptors();
    platform::budget::ResourceBudget budget({.descriptors = c.budget.value_or(0)});
    {
      // Room for 100 known services is more than the 12 used, so none is forgotten and each must
      // keep its single dated file.
      LogWriterLimits limits{c.max_open_files, 100};
      if (c.budget) limits.descriptors = &budget;
      LogWriter writer(dir.path(), {}, SystemClock(), std::chrono::hours(1), limits);
      for (int round = 0; round < kRounds; ++round) {
        for (int s = 0; s < kServices; ++s) {
          // Every service once a round, in an order that changes from round
          // to round (5 is prime to 12), so closes hit any of them.
          int service = (s * 5 + round * 7) % kServices;
          ASSERT_FALSE(writer.Write(Message("m", "s" + std::to_string(service), "h",
                                            std::to_string(round) + "-" + std::to_string(s))));
          ASSERT_LE(writer.OpenFiles(), c.open_at_most);
          ASSERT_EQ(budget.DescriptorsInUse(), c.budget ? writer.OpenFiles() : 0);
        }
        // A flush finds no room in the budget for its copies: it syncs in
        // place and takes nothing.
        if (round == kRounds / 2) writer.FlushAll();
      }
      // A retention run still active could hold descriptors of its own and disturb the count that
      // follows.
      writer.WaitForCleaning();
      EXPECT_LE(OpenDescriptors() - before, static_cast<int>(c.open_at_most));
      EXPECT_EQ(writer.KnownServices(), static_cast<std::size_t>(kServices));
    }
    // The budget outlives the writer, whose end must have given back each descriptor it held.
    EXPECT_EQ(budget.DescriptorsInUse(), 0u);
    for (int service = 0; service < kServices; ++service) {
      fs::path service_dir = fs::path(dir.path()) / ("s" + std::to_string(service));
      EXPECT_EQ(DatedFiles(service_dir).size(), 1u) << "reopened, not replaced";
      std::vector<std::string> lines = ServiceLines(service_dir);
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRounds)) << service;
      for (int round = 0; round < kRounds; ++round) {
        // The dash ends the round number, so the prefix for round 1 does not match a line of round
        // 12. Comparing by position shows that no line is lost, doubled or out of order.
        EXPECT_EQ(lines[round].rfind("h (m) " + std::to_string(round) + "-", 0), 0u)
            << service << ": " << lines[round];
      }
    }
  }
}

TEST(LogWriterLimitsTest, AForgottenOrRemovedFileGivesWayToANewOneWithNothingLost) {
  TempDir dir;
  fs::path a = fs::path(dir.path()) / "a";
  {
    // One open file and two known services: each change of service closes the previous file, and a
    // third service pushes out the least recently written one.
    LogWriter writer(dir.path(), {}, SystemClock(), std::chrono::hours(1), {1, 2});
    ASSERT_FALSE(writer.Write(Message("m", "a", "h", "one")));
    ASSERT_FALSE(writer.Write(Message("m", "b", "h", "x")));  // a closed
    fs::remove(a / fs::read_symlink(a / "a.log"));            // as the retention would
    // The file to reopen is gone, so this line starts a new one; "one" went with the removed file
    // and is not expected below.
    ASSERT_FALSE(writer.Write(Message("m", "a", "h", "two")));
    ASSERT_FALSE(writer.Write(Message("m", "b", "h", "y")));
    ASSERT_FALSE(writer.Write(Message("m", "c", "h", "z")));  // a forgotten
    EXPECT_EQ(writer.KnownServices(), 2u);
    // Service a is unknown by now, so this line gets a second new file although the one holding
    // "two" still exists.
    ASSERT_FALSE(writer.Write(Message("m", "a", "h", "three")));
    writer.WaitForCleaning();
  }
  EXPECT_EQ(DatedFiles(a).size(), 2u);
  EXPECT_EQ(ServiceLines(a), (std::vector<std::string>{"h (m) two ", "h (m) three "}));
  // b was closed and reopened with its file still there, so both of its lines are kept in order.
  EXPECT_EQ(ServiceLines(fs::path(dir.path()) / "b"),
            (std::vector<std::string>{"h (m) x ", "h (m) y "}));
}

}  // namespace
}  // namespace centralLogging
