/*
 * Builds regtool's manual page by walking the CLI11 app that describes its command line, so names,
 * defaults and descriptions come from the tool itself, while the prose is fixed here. Text is
 * added to a Page section by section in reading order, and the finished roff is taken from it at
 * the end. Commands come first, each with its own options nested below it, then the global options
 * through the same helper.
 */
#include <CLI/CLI.hpp>

#include "registry/manpages/pages.h"
#include "registry/manpages/roff.h"
#include "registry/regtool/store_presence.h"

namespace manpages {
namespace {

// "-h, --help": every name of the option (a positional's is its own).
std::string Names(const CLI::Option& option) {
  std::string names;
  // CLI11 joins all names with bare commas, "-h,--help"; a space is added after each for reading.
  for (char c : option.get_name(false, true))
    names += c == ',' ? std::string(", ") : std::string(1, c);
  return names;
}

// Ends a description with a full stop, so that "Delete VM" becomes "Delete VM." and a Default
// sentence can follow. Empty text stays empty.
std::string Sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += ".";
  return text;
}

// Each option with its value's type word ("TEXT") and its default; `skip_help`
// leaves out a command's own --help.
void OptionItems(Page& page, const CLI::App& app, bool skip_help) {
  for (const CLI::Option* option : app.get_options()) {
    // get_name() without arguments prefers the long name, so comparing with "--help" also catches
    // an option that has -h as well.
    if (option->get_name().empty() || (skip_help && option->get_name() == "--help")) continue;
    std::string text = Sentence(option->get_description());
    if (!option->get_default_str().empty()) {
      text += " Default: \"" + option->get_default_str() + "\".";
    }
    // An option that can do without a value, such as --help, gets no type word, and neither does a
    // positional.
    const bool takes_value = !option->get_positional() && option->get_expected_min() > 0;
    page.Item(Names(*option), takes_value ? option->get_type_name() : "", text);
  }
}

}  // namespace

std::string RegtoolPage(const CLI::App& app, const Installation& installation) {
  Page page("regtool", 8, "regtool " + installation.version, "System Administration");
  page.Section("NAME");
  page.Paragraph("regtool - list, delete, check and clean a Kivo Registry template store");
  page.Section("SYNOPSIS");
  page.Paragraph("regtool [options] command [arguments]");
  page.Section("DESCRIPTION");
  page.Paragraph(
      "regtool works on the template store of kivo-registry(8) directly, through the file "
      "system, with the same locks the server takes: it may run while servers on this or "
      "other hosts serve the same store. It finds the store as the server does, from "
      "--base-path and the three layout options, or from the server's ini file (--config); "
      "options given on the command line take precedence over the file.");
  page.Section("COMMANDS");
  // The filter accepts everything: without one CLI11 would return only the subcommands parsed, and
  // no command line is parsed for the page.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    std::string tag = command->get_name();
    for (const std::string& alias : command->get_aliases()) tag += ", " + alias;
    std::string argument;
    // Two passes put the positionals ahead of the bracketed options, whatever order they were
    // defined in: delete shows "vm_name", gc shows "[--force]".
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_positional()) argument += (argument.empty() ? "" : " ") + option->get_name();
    }
    for (const CLI::Option* option : command->get_options()) {
      if (!option->get_positional() && !option->get_name().empty() &&
          option->get_name() != "--help") {
        argument += (argument.empty() ? "[" : " [") + option->get_name(false, true) + "]";
      }
    }
    page.Item(tag, argument, Sentence(command->get_description()));
    // Positionals count as well, so a command with one argument and --help has two options and
    // gets the nested list.
    if (command->get_options().size() > 1) {  // more than its --help
      page.Indent();
      OptionItems(page, *command, true);
      // Matches the Indent above, so that the next command starts at the outer level again.
      page.Outdent();
    }
  }
  page.Paragraph(
      "delete and delete-all ask for confirmation on standard input; only \"y\" confirms. gc "
      "shows what it would remove and asks the same way.");
  page.Section("OPTIONS");
  // Here --help is kept, as this is the one place where the page lists it.
  OptionItems(page, app, false);
  page.Section("FILES");
  page.Item(installation.config_file, "",
            "The server's ini file; with --config regtool reads base-path, vm-dir-path, "
            "image-dir-path and state-file-dir-path from it.");
  page.Item(installation.state_dir, "", "The packaged service's store (its base-path).");
  page.Section("EXIT STATUS");
  page.Item("0", "", "The command ran (check: the store is consistent).");
  page.Item("1", "",
            "check found something wrong with the store (with --verify also a file that does "
            "not match its digest or cannot be read), or the ini file named by --config cannot "
            "be read.");
  // Taken from the constant the tool defines, so the page follows if the number changes.
  page.Item(std::to_string(regtool::kNoStoreStatus), "",
            "The options name no store: the base path is not a directory holding a template, "
            "images or state-file directory (or the store's lock, change stamp or staging "
            "directory). Said on standard error; nothing is created there.");
  // CLI11 numbers its own parse errors from 100 up, clear of the tool's statuses above.
  page.Item("100 and above", "",
            "The command line cannot be used (an unknown option or command, a missing value); "
            "the message says why.");
  page.Section("EXAMPLES");
  // Uses the installed ini path, so the first example fits the system the page is built for.
  page.Example("regtool --config " + installation.config_file +
               " check\n"
               "regtool --base-path /srv/kivo list");
  page.Section("SEE ALSO");
  page.Paragraph("kivo-registry(8)");
  return page.Text();
}

}  // namespace manpages
