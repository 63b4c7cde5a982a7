/*
 * Exercises the ini reader through a real flag set rather than a mock table. Fixture builds a
 * small option set, a temporary directory and an Io whose exit only records the status, so failed
 * loads can be checked in the same process. The tests cover the precedence of sources, the errors
 * that end start-up, the option dump and a single re-read. The tests of the re-read threads run in
 * child processes, which report through their exit status.
 */
#include "registry/registrymain/ini_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/utils/flag/environment.h"
#include "platform/testing/temp_dir.h"

namespace registrymain {
namespace {

using platform::ini::BlockHangupSignal;
using platform::ini::Change;
using platform::ini::Io;
using platform::ini::LoadFile;
using platform::ini::Reread;
using platform::ini::StartRereading;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using platform::testing::TempDir;

// Member order matters: `table` refers to `set`, so `set` is declared first. The exit callback
// captures `this`, so a Fixture must stay where it was built and not be copied.
struct Fixture {
  flag::FlagSet set{"prog", flag::ErrorHandling::ContinueOnError};
  IniSettings options;
  FlagSetTable table{set};
  flag::Setting<std::string> listen_addr, root_token, base_path;
  flag::Setting<std::int64_t> max_log_size;
  flag::Setting<bool> enable_auth;
  std::ostringstream out, err, listing, stdout_text;
  // -1 means exit was never called, which keeps a successful load apart from a dump that exits
  // with 0.
  int exit_status = -1;
  // This exit returns to its caller, unlike a real one, so LoadFile carries on and returns false,
  // which the tests can check.
  Io io{&out, &err, [this](int status) { exit_status = status; }};
  TempDir dir;

  Fixture() {
    set.SetOutput(&listing);
    set.SetStdout(&stdout_text);
    RegisterIniOptions(set, options);
    set.StringVar(&listen_addr, "listen_addr", "", "");
    set.StringVar(&root_token, "root-token", "", "");
    set.StringVar(&base_path, "base-path", ".", "");
    set.IntVar(&max_log_size, "max-log-size", 1024, "");
    set.BoolVar(&enable_auth, "enable-auth", false, "");
  }
  // Parses the arguments first, because the reader takes the file's name and its allowances from
  // the parsed options. The program path lies in bin, so a relative "kivo.ini" is looked up as
  // bin/kivo.ini, where the tests write it.
  bool Load(std::vector<std::string> args) {
    EXPECT_EQ(set.Parse(args), std::nullopt);
    return LoadFile(table, IniReaderSettings(options), dir.Path("bin/kivo-registry"), io);
  }
};

// Each option shows one step of the order: listen_addr is in the file and on the command line and
// keeps :2, max-log-size takes 5 from the file over its default 1024, and base-path, given
// nowhere, keeps ".".
TEST(LoadFile, CommandLineBeatsEnvironmentBeatsFileBeatsDefault) {
  Fixture f;
  f.dir.Write("bin/kivo.ini",
              "listen_addr = :1\nmax-log-size = 5\nroot-token = file\nenable-auth = true\n");
  ASSERT_TRUE(f.Load({"-config", "kivo.ini", "-listen_addr", ":2"}));
  EXPECT_EQ(f.listen_addr.Get(), ":2");
  EXPECT_EQ(f.max_log_size.Get(), 5);
  EXPECT_TRUE(f.enable_auth.Get());
  EXPECT_EQ(f.base_path.Get(), ".");
  EXPECT_FALSE(f.set.IsSet("max-log-size")) << "file values do not count as set";

  std::ostringstream warnings;
  // The environment is applied after the file here and still wins for root-token, because the
  // file's value did not mark the option as set. listen_addr was set by the command line, so :3 is
  // refused with a warning.
  flag::SetFlagsFromEnv("KIVO", f.set, {"KIVO_ROOT_TOKEN=env", "KIVO_LISTEN_ADDR=:3"}, warnings);
  EXPECT_EQ(f.root_token.Get(), "env");
  EXPECT_EQ(f.listen_addr.Get(), ":2");
  EXPECT_THAT(warnings.str(), HasSubstr("KIVO_LISTEN_ADDR"));
  EXPECT_EQ(f.exit_status, -1);
  EXPECT_EQ(f.err.str(), "");
}

TEST(LoadFile, UnusableFilesEndStartUpUnlessAllowed) {
  struct Case {
    std::string text;  // empty: no file at all
    std::vector<std::string> extra_args;
    int exit_status;
    std::string message;
  };
  // The allowances are narrow. allowUnknownFlags excuses unknown names but not a bad value, and
  // allowMissingConfig excuses an unreadable file but not a syntax error. In the third row the
  // file itself grants the allowance one line before it is needed. In the last row start-up
  // continues, yet the message is still printed.
  const Case cases[] = {
      {"nope = 1\n", {}, 1, "unknown flag nope in config file "},
      {"nope = 1\n", {"-allowUnknownFlags"}, -1, ""},
      {"allowUnknownFlags = true\nnope = 1\n", {}, -1, ""},
      {"max-log-size = abc\n",
       {},
       1,
       "invalid value \"abc\" for flag max-log-size in config file "},
      {"max-log-size = abc\n", {"-allowUnknownFlags"}, 1, "invalid value"},
      {"garbage\n", {"-allowMissingConfig"}, 1, "expected name = value"},
      {"", {}, 1, "cannot read config file "},
      {"", {"-allowMissingConfig"}, -1, "cannot read config file "},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (!c.text.empty()) f.dir.Write("bin/kivo.ini", c.text);
    std::vector<std::string> args = {"-config", "kivo.ini"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    EXPECT_EQ(f.Load(args), c.exit_status == -1) << c.text;
    EXPECT_EQ(f.exit_status, c.exit_status) << c.text;
    EXPECT_THAT(f.err.str(), HasSubstr(c.message)) << c.text;
    // HasSubstr with an empty string matches any text, so a case that expects silence needs this
    // exact check.
    if (c.message.empty()) EXPECT_EQ(f.err.str(), "") << c.text;
  }
}

// The dump comes after the file is applied, so max-log-size shows 5, while dumpflags and config
// keep their command-line values against the file's. The token is masked even though it came from
// the command line.
TEST(LoadFile, DumpflagsPrintsIniSyntaxAndExitsZero) {
  Fixture f;
  f.dir.Write("bin/kivo.ini", "max-log-size = 5\ndumpflags = false\nconfig = other.ini\n");
  EXPECT_FALSE(f.Load({"-config=kivo.ini", "-dumpflags", "-root-token", "t"}));
  EXPECT_EQ(f.exit_status, 0);
  EXPECT_EQ(f.out.str(),
            "allowMissingConfig = false\n"
            "allowUnknownFlags = false\n"
            "base-path = .\n"
            "config = kivo.ini\n"
            "configUpdateInterval = 0s\n"
            "dumpflags = true\n"
            "enable-auth = false\n"
            "listen_addr = \n"
            "max-log-size = 5\n"
            "root-token = ******\n");
  EXPECT_THAT(f.out.str(), Not(HasSubstr("= t\n")));

  // A dump needs no config file.
  Fixture g;
  EXPECT_FALSE(g.Load({"-dumpflags"}));
  EXPECT_EQ(g.exit_status, 0);
}

TEST(Reread, ChangesOnlyUnsetOptionsAndMasksSecrets) {
  Fixture f;
  const std::string path =
      f.dir.Write("bin/kivo.ini", "listen_addr = :1\nmax-log-size = 5\nroot-token = old\n");
  // The path is given in full, so the Reread calls below can pass an empty program path.
  ASSERT_TRUE(f.Load({"-config", path, "-listen_addr", ":2"}));
  std::ostringstream warnings;
  // Marks enable-auth as set, so the file's "false" must not replace it below.
  flag::SetFlagsFromEnv("KIVO", f.set, {"KIVO_ENABLE_AUTH=true"}, warnings);

  f.dir.Write("bin/kivo.ini",
              "listen_addr = :9\n"
              "max-log-size = 6\n"
              "root-token = s3cret\n"
              "enable-auth = false\n"
              "base-path = .\n"
              "nope = 1\n");
  ::testing::internal::CaptureStderr();
  // Of the six entries just two count as changes: listen_addr and enable-auth are already set,
  // base-path repeats its current value, and nope is unknown without stopping the others.
  std::vector<Change> changes = Reread(f.table, IniReaderSettings(f.options), "");
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, HasSubstr("root-token = ******"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("s3cret")));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "max-log-size");
  EXPECT_EQ(changes[0].shown, "6");
  EXPECT_EQ(changes[1].name, "root-token");
  EXPECT_EQ(changes[1].shown, "******");
  // Masking affects what is shown and logged; the option itself holds the real value.
  EXPECT_EQ(f.root_token.Get(), "s3cret");
  EXPECT_EQ(f.listen_addr.Get(), ":2") << "set on the command line";
  EXPECT_TRUE(f.enable_auth.Get()) << "set from the environment";

  // A refused value or an unreadable file leaves the current values.
  f.dir.Write("bin/kivo.ini", "max-log-size = abc\nroot-token = s3cret\n");
  // root-token repeats its current value, so an empty result shows that "abc" was refused and
  // nothing else was touched.
  EXPECT_TRUE(Reread(f.table, IniReaderSettings(f.options), "").empty());
  EXPECT_EQ(f.max_log_size.Get(), 6);
  fs::remove(path);
  EXPECT_TRUE(Reread(f.table, IniReaderSettings(f.options), "").empty());
  EXPECT_EQ(f.max_log_size.Get(), 6);
}

// The re-read threads live for the process, so they run in a child.
// Ends the child: 0 when the value arrived within five seconds.
[[noreturn]] void ExitWhenValue(Fixture& f, std::int64_t expected) {
  // 500 waits of 10 ms make the five seconds; the loop ends early once the value arrives.
  for (int i = 0; i < 500 && f.max_log_size.Get() != expected; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // _Exit runs no destructors, so TempDir would not remove its directory; it is removed by hand.
  fs::remove_all(f.dir.Path(""));
  // Status 3 means the value never came, as opposed to 4 in the tests below, where the first load
  // failed.
  std::_Exit(f.max_log_size.Get() == expected ? 0 : 3);
}

// SIGHUP ends a process by default, so it is blocked before the re-read threads start and they
// inherit the mask. No interval is given, so the signal alone can bring in the 6.
TEST(Rereading, OnHangupSignal) {
  EXPECT_EXIT(
      {
        BlockHangupSignal();
        Fixture f;
        std::string path = f.dir.Write("k.ini", "max-log-size = 5\n");
        if (!f.Load({"-config", path})) std::exit(4);
        StartRereading(f.table, IniReaderSettings(f.options), "");
        f.dir.Write("k.ini", "max-log-size = 6\n");
        kill(getpid(), SIGHUP);
        ExitWhenValue(f, 6);
      },
      ::testing::ExitedWithCode(0), "");
}

// No signal is sent: the 20 ms interval has to pick up the file, which is rewritten after the
// threads start.
TEST(Rereading, EveryInterval) {
  EXPECT_EXIT(
      {
        Fixture f;
        std::string path = f.dir.Write("k.ini", "max-log-size = 5\n");
        if (!f.Load({"-config", path, "-configUpdateInterval", "20ms"})) std::exit(4);
        StartRereading(f.table, IniReaderSettings(f.options), "");
        f.dir.Write("k.ini", "max-log-size = 6\n");
        ExitWhenValue(f, 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace registrymain
