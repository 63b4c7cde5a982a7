/*
 * Checks the generated manual pages as roff text: first the escaping, then the server's page from
 * a small option set, then regtool's page from its real command line. Expected strings are in
 * escaped form, so a hyphen in an option name appears as a backslash and a hyphen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "common/utils/flag/flag_set.h"
#include "registry/manpages/pages.h"
#include "registry/manpages/roff.h"
#include "registry/regtool/regtool.h"

namespace manpages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Installation kInstallation{"1.2.3-abc", "/etc/kivo-registry/kivo-registry.ini",
                                 "/var/lib/kivo-registry", "/var/log/kivo-registry",
                                 "/usr/lib/systemd/system"};

TEST(Escape, KeepsTextFromBeingReadAsMarkup) {
  // A dot or quote is special to roff only at the start of a line, so it gets the "\&" prefix
  // there, also after a newline, and stays as it is in mid-line. A backslash becomes "\e" wherever
  // it stands.
  const std::pair<const char*, const char*> cases[] = {
      {"plain words", "plain words"},
      {"-base-path", "\\-base\\-path"},
      {"C:\\store", "C:\\estore"},
      {".hidden first", "\\&.hidden first"},
      {"'quoted first", "\\&'quoted first"},
      {"a\n.b\n'c", "a\n\\&.b\n\\&'c"},
      {"mid.dle and it's", "mid.dle and it's"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Escape(text), expected) << text;
}

// The options section shows each option's value name, usage, default and
// environment variable, as the option set registered them.
TEST(ServerPage, EveryOptionWithValueDefaultAndEnvironment) {
  // A set of its own keeps the test independent of the options the server really registers.
  flag::FlagSet set{"kivo-registry", flag::ErrorHandling::ContinueOnError};
  flag::Setting<std::string> address, file;
  flag::Setting<bool> https;
  flag::Setting<std::int64_t> size;
  set.StringVar(&address, "listen_addr", "", "The address to listen on");
  // The backquoted word names the value: it is shown as "file" after the option, and the
  // backquotes vanish from the text.
  set.StringVar(&file, "server-cert", "/etc/cert.pem", "the certificate `file` in PEM format");
  set.BoolVar(&https, "use-https", false, "Enable HTTPS.");
  set.Int64Var(&size, "max-log-size", 1024, "The maximum size for a log file in MB");
  const std::string page = ServerPage(set, kInstallation);
  EXPECT_THAT(page, HasSubstr(".TH KIVO\\-REGISTRY 8 \"\" \"kivo\\-registry 1.2.3\\-abc\""));
  // An empty default prints no Default sentence. The environment name is KIVO_ plus the option
  // name in capitals, with hyphens turned into underscores, as KIVO_SERVER_CERT below shows.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-listen_addr\\fR \\fIstring\\fR\nThe address to listen "
                              "on. Environment: KIVO_LISTEN_ADDR.\n"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-server\\-cert\\fR \\fIfile\\fR\nthe certificate file in PEM "
                              "format. Default: \"/etc/cert.pem\". Environment: KIVO_SERVER_CERT.\n"));
  // A boolean has no value word, and its false default is left out: Environment follows the usage
  // directly.
  EXPECT_THAT(page, HasSubstr("\\fB\\-use\\-https\\fR\nEnable HTTPS. Environment:"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-max\\-log\\-size\\fR \\fIint\\fR\nThe maximum size for a log "
                              "file in MB. Default: \"1024\"."));
  EXPECT_THAT(page, HasSubstr("\\fB/etc/kivo\\-registry/kivo\\-registry.ini\\fR"));
  for (const char* section :
       {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"}) {
    // The newline in the pattern makes the heading match to its end, not just as a prefix.
    EXPECT_THAT(page, HasSubstr(".SH " + std::string(section) + "\n")) << section;
  }
}

// regtool's page is written from the app Run parses: every command with
// its aliases and arguments, every option with its default.
TEST(RegtoolPage, CommandsAndOptionsOfTheToolsOwnCommandLine) {
  regtool::Arguments arguments;
  auto app = regtool::MakeCommandLine("regtool", arguments);
  const std::string page = RegtoolPage(*app, kInstallation);
  // With a filter, CLI11 returns the defined subcommands that pass it; without one it returns
  // those parsed, and nothing is parsed here.
  for (const CLI::App* command : app->get_subcommands([](const CLI::App*) { return true; })) {
    // The pattern stops before the closing font change, since aliases may follow the name.
    EXPECT_THAT(page, HasSubstr(".TP\n\\fB" + Escape(command->get_name()))) << command->get_name();
  }
  EXPECT_THAT(page, HasSubstr("\\fBdelete, d\\fR \\fIvm_name\\fR\nDelete VM.\n"));
  // A command's non-positional option stands in brackets, while the positional vm_name above has
  // none.
  EXPECT_THAT(page, HasSubstr("\\fBgc\\fR \\fI[\\-\\-force]\\fR\n"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-\\-base\\-path\\fR \\fITEXT\\fR\nVMs base path directory. "
                              "Default: \"/var/kivo\".\n"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-\\-vm\\-dir\\-path\\fR \\fITEXT\\fR"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-\\-config\\fR \\fITEXT\\fR\n"));
  // Only the global list shows --help; the commands' own is left out.
  EXPECT_THAT(page, HasSubstr("\\fB\\-h, \\-\\-help\\fR\n"));
  EXPECT_THAT(page, Not(HasSubstr("\n\n")));  // a blank line is a stray paragraph
}

}  // namespace
}  // namespace manpages
