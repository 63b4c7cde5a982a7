/*
 * Produces the server's manual page as one string, from fixed prose, the registered options and
 * the version and paths of an installation. The sections are appended to a single Page in the
 * order of the calls, and its text is returned at the end. The items under OPTIONS come from the
 * flag set itself, so they follow its names, usages and defaults. The other prose is literal and
 * has to be changed by hand when the behaviour it describes changes.
 */
#include "common/utils/flag/environment.h"
#include "common/utils/flag/listing.h"
#include "registry/manpages/pages.h"
#include "registry/manpages/roff.h"

namespace manpages {

std::string ServerPage(const flag::FlagSet& options, const Installation& installation) {
  Page page("kivo-registry", 8, "kivo-registry " + installation.version, "System Administration");
  page.Section("NAME");
  // The name, a hyphen and a one-line summary must stay in this form: Escape turns the hyphen into
  // "\-", the separator that whatis and apropos look for.
  page.Paragraph(
      "kivo-registry - registry of virtual-machine templates, file store and log service");
  page.Section("SYNOPSIS");
  page.Paragraph("kivo-registry [-option value ...]");
  // A paragraph of its own, because text within one paragraph is filled and both command forms
  // would run together on a line.
  page.Paragraph("kivo-registry -version");
  page.Section("DESCRIPTION");
  page.Paragraph(
      "kivo-registry serves virtual-machine templates over HTTP: build nodes push new versions "
      "of a template (a YAML configuration, an NVRAM file, disk images and suspended-state "
      "files, each image stored once and shared by every version that lists it) and pull them "
      "back with resumable byte ranges. The same server holds a file store, receives the log "
      "lines of other components, and answers on a public and an optional internal listener, "
      "over HTTP/1.1 or, with TLS, HTTP/2.");
  page.Paragraph(
      "Option values come from the command line first, then from the environment, then from "
      "the ini file named by -config, then from the defaults below. Options take one dash "
      "(-name value, -name=value; a boolean option alone means true); \"--\" ends the options.");
  page.Section("OPTIONS");
  // The items appear in the order in which VisitAll hands out the flags. The lambda holds the page
  // by reference and appends to it directly.
  options.VisitAll([&page](const flag::Flag& flag) {
    flag::FlagDescription description = flag::Describe(flag);
    std::string argument = description.value_name;
    // Takes the parentheses off a value name: "(string)" becomes "string". Only the opening one is
    // tested, so a name that starts with one must also end with one. The size test leaves "()" as
    // it is.
    if (argument.size() > 2 && argument.front() == '(') {
      argument = argument.substr(1, argument.size() - 2);
    }
    std::string text = description.usage;
    // The sentences below are appended to the usage, so it needs a closing full stop. The empty
    // test comes first because back() needs at least one character.
    if (!text.empty() && text.back() != '.') text += ".";
    // The default is optional: without one the sentence is left out, while a default that is
    // present but empty still shows, as a pair of quotes.
    if (description.default_text) text += " Default: \"" + *description.default_text + "\".";
    text += " Environment: " + flag::FlagToEnv("KIVO", flag.Name) + ".";
    // The name goes in as plain text, since Item escapes the dash itself; escaping it here as well
    // would print a backslash. An empty argument leaves the bold tag alone on its line.
    page.Item("-" + flag.Name, argument, text);
  });
  page.Item("-h, -help", "", "Print the options with their defaults on standard error.");
  page.Item("-version", "",
            "As the first argument: print the version and exit with status 0, whatever follows.");
  page.Section("ENVIRONMENT");
  page.Paragraph(
      "Each option can be given as the variable KIVO_ followed by its name in upper case with "
      "dashes as underscores (-base-path is KIVO_BASE_PATH). A variable is used when the "
      "command line does not give the option; a variable the command line shadows is warned "
      "about on standard output. An empty variable counts as not set.");
  page.Section("CONFIGURATION FILE");
  page.Paragraph(
      "The ini file holds one option per line as name = value; blank lines and lines starting "
      "with #, ; or [ are ignored, and \"#import path\" includes another file (relative to the "
      "including file). The file is read at start-up, again on SIGHUP, and every "
      "-configUpdateInterval when that is not zero; a re-read changes only options that "
      "neither the command line nor the environment gave, and keeps the current value of an "
      "option whose new value is refused.");
  page.Section("SIGNALS");
  page.Item("SIGHUP", "", "Re-read the ini file.");
  page.Item("SIGTERM, SIGINT", "",
            "Stop in order: no new connections, requests in progress get 10 seconds to finish, "
            "then the process exits with status 0.");
  page.Section("FILES");
  page.Item(installation.config_file, "", "The ini file the service reads (-config).");
  page.Item(installation.state_dir, "",
            "The store of the service (-base-path): templates, shared images, state files and "
            "the file service's files.");
  page.Item(installation.log_dir, "", "The server's own log files (-log_dir).");
  // The separator is added here, so unit_dir is expected without a trailing slash.
  page.Item(installation.unit_dir + "/kivo-registry.service", "",
            "The systemd service, with kivo-registry.socket and kivo-registry-internal.socket "
            "holding the listening sockets across restarts.");
  page.Section("EXIT STATUS");
  page.Item("0", "", "Stopped in order by SIGTERM or SIGINT; or -version, or -dumpflags.");
  page.Item("1", "",
            "The configuration cannot be used: a malformed command line, a refused option "
            "value (command line, environment or ini file), an unreadable or malformed ini "
            "file or an unknown name in it (unless -allowUnknownFlags), no -listen_addr, an "
            "unreadable -ca-cert, or central logging without a log server address.");
  page.Item("255", "",
            "A fatal error at start-up or while serving: TLS certificates, versions or cipher "
            "suites that cannot be used, authentication settings that are refused, a listener "
            "that cannot bind its address. The log says which.");
  page.Section("EXAMPLES");
  // Example turns filling off, so the line break in the string survives and the two commands stay
  // on separate lines.
  page.Example(
      "kivo-registry -listen_addr :8089 -base-path /srv/kivo -log_dir /srv/kivo/logs\n"
      "systemctl enable --now kivo-registry");
  page.Section("SEE ALSO");
  page.Paragraph("regtool(8), systemd.socket(5), systemctl(1)");
  return page.Text();
}

}  // namespace manpages
