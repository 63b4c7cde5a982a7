/*
 * Pins down the option set's behaviour from the outside: listing text, parse results, error
 * messages, and which actions count an option as set. Most tests build a Fixture, whose set holds
 * the options shown in kListing and whose streams capture the output, then parse or set by name
 * and read the values back through the options. A fresh Fixture per case matters, because values
 * and set names survive from one Parse to the next. Tests of the error handling modes or of
 * unnamed sets build their own FlagSet.
 */
#include "common/utils/flag/flag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/utils/flag/testing_options.h"

namespace flag {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::IsEmpty;
using testing::Options;

// The listing of Options, as PrintDefaults writes it.
const char kListing[] =
    "Usage of prog:\n"
    "\n-a-very-long-option-name-that-runs-on (string)Long.\n"
    "\n-cipher-suites (value)                 Suites. (default: \"a,b\")\n"
    "\n-config file                           Path of the ini file.\n"
    "\n-configUpdateInterval (duration)       Update interval.\n"
    "\n-enable-auth                           Enable Authentication\n"
    "\n-listen_addr (string)                  The address (format: \"[address]:port\")\n"
    "\n-max-log-size (int)                    The maximum size for a log file in MB (default: "
    "\"1024\")\n"
    "\n-multi (string)                        line one\n    \tline two\n"
    "\n-oidc-groups-claim (string)            (OpenID/SSO) Claim key to use for groups, defaults "
    "to groups (default: \"groups\")\n"
    "\n-rotate-log-files-at-max-file-size     Rotate log files when they reach the size "
    "(default: \"true\")\n"
    "\n-timeout (duration)                    Time limit. (default: \"1m30s\")\n"
    "\n-zero (string)                         Zero-looking default.\n";

TEST(FlagSet, ListingIsByteExact) {
  Fixture f;
  f.set.PrintDefaults();
  // PrintDefaults writes no header, so it is added here to compare with the full usage output.
  EXPECT_EQ("Usage of prog:\n" + f.output.str(), kListing);
  EXPECT_EQ(f.stdout_text.str(), "\n");
}

TEST(FlagSet, UnnamedSetHeader) {
  FlagSet set("", ErrorHandling::ContinueOnError);
  std::ostringstream output, stdout_text;
  set.SetOutput(&output);
  set.SetStdout(&stdout_text);
  set.Bool("v", false, "Verbose.");
  // No option "h" is registered, so the built-in help applies and the unnamed set prints a bare
  // "Usage:" header.
  EXPECT_EQ(set.Parse({"-h"}), ErrHelp);
  EXPECT_EQ(output.str(), "Usage:\n\n-v                                     Verbose.\n");
}

TEST(FlagSet, ParseCases) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> unknown;
    std::string listen_addr;
    bool enable_auth;
    std::int64_t max_log_size;
    std::vector<std::string> rest;
  };
  // The number texts show the accepted bases: 0x10 is 16, 017 is octal 15 and 1_000 is 1000. The
  // other cases fix what is consumed: a boolean leaves the next argument alone, a text option
  // takes even one that starts with a dash, and "-" is collected as unknown.
  const Case cases[] = {
      {{"-listen_addr", ":8089", "stray", "-foo=1", "-bar", "x"},
       {"stray", "foo", "bar", "x"},
       ":8089",
       false,
       1024,
       {}},
      {{"-enable-auth", "false"}, {"false"}, "", true, 1024, {}},
      {{"-enable-auth=false", "--max-log-size=0x10"}, {}, "", false, 16, {}},
      {{"-max-log-size", "1_000"}, {}, "", false, 1000, {}},
      {{"-max-log-size", "017"}, {}, "", false, 15, {}},
      {{"-listen_addr", "-enable-auth"}, {}, "-enable-auth", false, 1024, {}},
      {{"-listen_addr="}, {}, "", false, 1024, {}},
      {{"-", "--", "-listen_addr", ":1"}, {"-"}, "", false, 1024, {"-listen_addr", ":1"}},
      {{"-listen_addr=a=b"}, {}, "a=b", false, 1024, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(c.args), std::nullopt) << c.args[0];
    EXPECT_EQ(f.set.Unknown(), c.unknown) << c.args[0];
    EXPECT_EQ(f.options.listen_addr.Get(), c.listen_addr) << c.args[0];
    EXPECT_EQ(f.options.enable_auth.Get(), c.enable_auth) << c.args[0];
    EXPECT_EQ(f.options.max_log_size.Get(), c.max_log_size) << c.args[0];
    // Only arguments after "--" remain; stray ones were moved to the unknown list.
    EXPECT_EQ(f.set.Args(), c.rest) << c.args[0];
    EXPECT_EQ(f.output.str(), "") << c.args[0];
    EXPECT_TRUE(f.set.Parsed());
  }
}

TEST(FlagSet, FailuresPrintMessageAndListingAndStopParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // All cases but the last append a valid -listen_addr, which must not take effect once the first
  // argument has failed.
  const Case cases[] = {
      {{"-max-log-size", "abc", "-listen_addr", ":1"},
       "invalid value \"abc\" for flag -max-log-size: parse error"},
      {{"-max-log-size=99999999999999999999", "-listen_addr", ":1"},
       "invalid value \"99999999999999999999\" for flag -max-log-size: value out of range"},
      {{"-enable-auth=yes", "-listen_addr", ":1"},
       "invalid boolean value \"yes\" for -enable-auth: parse error"},
      {{"-timeout", "5", "-listen_addr", ":1"},
       "invalid value \"5\" for flag -timeout: parse error"},
      {{"---x", "-listen_addr", ":1"}, "bad flag syntax: ---x"},
      {{"-=x", "-listen_addr", ":1"}, "bad flag syntax: -=x"},
      {{"--=x", "-listen_addr", ":1"}, "bad flag syntax: --=x"},
      {{"-listen_addr"}, "flag needs an argument: -listen_addr"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(c.args), c.message);
    // The message comes first and once, followed by the same listing that help prints.
    EXPECT_EQ(f.output.str(), c.message + "\n" + kListing);
    EXPECT_EQ(f.stdout_text.str(), "\n");
    EXPECT_EQ(f.options.listen_addr.Get(), "") << "arguments after the failure stay unparsed";
  }
}

TEST(FlagSet, RefusedValueChangesTheVariableAndIsNotCountedAsSet) {
  Fixture f;
  f.set.Parse({"-enable-auth", "-max-log-size", "abc"});
  // Parsing "abc" stores 0 before it is refused, so the default 1024 is not kept.
  EXPECT_EQ(f.options.max_log_size.Get(), 0);
  EXPECT_FALSE(f.set.IsSet("max-log-size"));
  // Options parsed before the failure stay applied and counted.
  EXPECT_TRUE(f.set.IsSet("enable-auth"));

  Fixture g;
  g.set.Parse({"-max-log-size=-99999999999999999999"});
  // A number below the range is refused too, but the setting is left at the smallest 64-bit value.
  EXPECT_EQ(g.options.max_log_size.Get(), std::numeric_limits<std::int64_t>::min());
}

TEST(FlagSet, HelpPrintsListingOnly) {
  for (const char* help : {"-h", "--help"}) {
    Fixture f;
    // Help ends the parse where it stands: the address before it is applied, -enable-auth after it
    // is not.
    EXPECT_EQ(f.set.Parse({"-listen_addr", ":1", help, "-enable-auth"}), ErrHelp);
    EXPECT_EQ(f.output.str(), kListing);
    EXPECT_EQ(f.options.listen_addr.Get(), ":1");
    EXPECT_FALSE(f.options.enable_auth.Get());
  }
}

TEST(FlagSet, CustomUsageReplacesTheDefault) {
  Fixture f;
  int calls = 0;
  f.set.Usage = [&calls] { ++calls; };
  f.set.Parse({"-max-log-size", "x"});
  EXPECT_EQ(calls, 1);
  // The custom function takes the place of header and listing, but the error message is still
  // printed.
  EXPECT_EQ(f.output.str(), "invalid value \"x\" for flag -max-log-size: parse error\n");
}

TEST(FlagSet, UnknownListIsResetByEachParse) {
  Fixture f;
  f.set.Parse({"a", "-b"});
  EXPECT_THAT(f.set.Unknown(), ElementsAre("a", "b"));
  // The second parse meets no unknown name, so "a" and "b" of the first one must be gone.
  f.set.Parse({"-enable-auth"});
  EXPECT_THAT(f.set.Unknown(), IsEmpty());
}

TEST(FlagSet, SetLookupVisit) {
  Fixture f;
  EXPECT_EQ(f.set.Set("nope", "1"), "no such flag -nope");
  EXPECT_EQ(f.set.Set("timeout", "2h"), std::nullopt);
  EXPECT_EQ(f.set.Set("enable-auth", "1"), std::nullopt);
  // Set returns the bare reason, without the option name that Parse puts around it.
  EXPECT_EQ(f.set.Set("max-log-size", "x"), "parse error");
  // The refused max-log-size is not counted, which leaves enable-auth and timeout.
  EXPECT_EQ(f.set.NFlag(), 2u);
  std::vector<std::string> visited;
  f.set.Visit([&](const Flag& flag) { visited.push_back(flag.Name); });
  // The order is that of the names, not of the Set calls.
  EXPECT_THAT(visited, ElementsAre("enable-auth", "timeout"));
  EXPECT_EQ(f.set.Lookup("timeout")->value->String(), "2h0m0s");
  // DefValue is fixed at registration, so it still shows 1m30s after the value became 2h.
  EXPECT_EQ(f.set.Lookup("timeout")->DefValue, "1m30s");
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);
  // An index past the end gives an empty text instead of failing.
  EXPECT_EQ(f.set.Arg(3), "");
}

TEST(FlagSet, ValueOnlySettersDoNotCountAsSet) {
  Fixture f;
  EXPECT_EQ(f.set.SetValueOnly("listen_addr", ":2"), std::nullopt);
  EXPECT_EQ(f.options.listen_addr.Get(), ":2");
  EXPECT_FALSE(f.set.IsSet("listen_addr"));

  bool changed = false;
  EXPECT_EQ(f.set.SetValueOnlyIfUnset("max-log-size", "10", &changed), std::nullopt);
  EXPECT_TRUE(changed);
  // 0xa is 10, the value already stored, so success is reported without a change.
  EXPECT_EQ(f.set.SetValueOnlyIfUnset("max-log-size", "0xa", &changed), std::nullopt);
  EXPECT_FALSE(changed);
  EXPECT_EQ(f.set.SetValueOnlyIfUnset("max-log-size", "abc", &changed), "parse error");
  EXPECT_EQ(f.options.max_log_size.Get(), 10) << "a refused value keeps the previous one";

  f.set.Set("enable-auth", "true");
  // Set has marked the option, so this call succeeds but leaves it true.
  EXPECT_EQ(f.set.SetValueOnlyIfUnset("enable-auth", "false", &changed), std::nullopt);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(f.options.enable_auth.Get());
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  Fixture f;
  // The message is written to the set's output before the exception is thrown.
  EXPECT_THROW(f.set.Bool("enable-auth", false, ""), std::logic_error);
  EXPECT_EQ(f.output.str(), "prog flag redefined: enable-auth\n");

  FlagSet unnamed("", ErrorHandling::ContinueOnError);
  std::ostringstream output;
  unnamed.SetOutput(&output);
  unnamed.Int("n", 0, "");
  EXPECT_THROW(unnamed.Int("n", 0, ""), std::logic_error);
  EXPECT_EQ(output.str(), "flag redefined: n\n");
}

TEST(FlagSet, PanicOnErrorRaises) {
  FlagSet set("p", ErrorHandling::PanicOnError);
  std::ostringstream output, stdout_text;
  set.SetOutput(&output);
  set.SetStdout(&stdout_text);
  set.Int("n", 0, "");
  // The default usage still runs before the throw, hence the captured streams.
  EXPECT_THROW(set.Parse({"-n", "x"}), std::runtime_error);
}

TEST(FlagSet, ExitOnErrorExitsWithTwo) {
  // The block runs in a child process whose standard error is matched. The set therefore gets no
  // SetOutput, so its message goes to std::cerr.
  EXPECT_EXIT(
      {
        FlagSet set("p", ErrorHandling::ExitOnError);
        set.Int("n", 0, "");
        set.Parse({"-n", "x"});
      },
      ::testing::ExitedWithCode(2), "invalid value \"x\" for flag -n");
}

TEST(StringList, DefaultIsTrimmedButSetIsNot) {
  Fixture f;
  EXPECT_THAT(f.options.cipher_suites.Get(), ElementsAre("a", "b"));
  f.set.Set("cipher-suites", "a, b");
  EXPECT_THAT(f.options.cipher_suites.Get(), ElementsAre("a", " b"));
  EXPECT_EQ(f.set.Lookup("cipher-suites")->value->String(), "a, b");
  // An empty text clears the list rather than storing one empty element, while empty elements
  // between commas are kept, as "x,,y" shows below.
  f.set.Set("cipher-suites", "");
  EXPECT_THAT(f.options.cipher_suites.Get(), IsEmpty());
  f.set.Set("cipher-suites", "x,,y");
  EXPECT_THAT(f.options.cipher_suites.Get(), ElementsAre("x", "", "y"));

  FlagSet set("", ErrorHandling::ContinueOnError);
  Setting<std::vector<std::string>> empty;
  set.StringListVar(&empty, "e", "", "");
  EXPECT_THAT(empty.Get(), IsEmpty());
}

}  // namespace
}  // namespace flag
