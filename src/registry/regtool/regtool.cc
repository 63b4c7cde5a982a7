/*
 * Runs one registry maintenance command per call, against the store chosen by the command line and
 * an optional ini file. Run builds the parser over a local Arguments, parses into it, then writes
 * the four resolved paths into the storage_driver globals. The store calls behind the commands
 * take no path arguments, so that write has to come before the presence check and before any
 * command. The destructive commands ask on the output stream and go on only after ReadConfirmation
 * accepts the reply.
 */
#include "registry/regtool/regtool.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>

#include "platform/ini/ini.h"
#include "registry/registry_logic/deletion.h"
#include "registry/registry_logic/templates.h"
#include "registry/regtool/store_presence.h"
#include "registry/storage_driver/storage_driver.h"

namespace regtool {

namespace {

// "Usage: <program> command [arguments...]" in the generated help.
class UsageFormatter : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string program) : program_(std::move(program)) {}
  // Only the top-level app has no parent, so help for a subcommand keeps CLI11's own usage line
  // with its options and positionals.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return "Usage: " + program_ + " command [arguments...]\n";
  }

 private:
  std::string program_;
};

// For example "/usr/bin/regtool" gives "regtool"; a path without a slash comes back whole.
std::string LastPathElement(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The store options of the server: from the command line, else the ini file
// named by --config, else the defaults. Empty on success, else the message.
std::string ApplyStoreOptions(const CLI::App& app, const std::string& program,
                              const std::string& config,
                              const std::vector<std::pair<std::string, std::string*>>& options) {
  // A config that cannot be read returns here, before any global path is stored, so the store
  // settings stay as they were.
  if (!config.empty()) {
    std::vector<platform::ini::Entry> entries;
    std::string message;
    std::string path = platform::ini::ResolveConfigPath(config, program);
    if (platform::ini::ReadEntries(path, &entries, &message) != platform::ini::ReadFailure::kNone) {
      return "cannot read config " + path + ": " + message;
    }
    for (const auto& entry : entries) {
      for (const auto& [name, value] : options) {
        // The count is zero only when the option was not typed, which is how the command line wins
        // over the file even if the typed value equals the default. Entries with other names are
        // ignored, and of several entries with the same name the last one stays.
        if (entry.name == name && app.count("--" + name) == 0) *value = entry.value;
      }
    }
  }
  // The options are taken by position, so the caller must pass them in the order base, vm, images,
  // states. The pointers are read only now, after the ini values have been written through them.
  storage_driver::basePath.Store(*options[0].second);
  storage_driver::vmDirPath.Store(*options[1].second);
  storage_driver::imagesDirPath.Store(*options[2].second);
  storage_driver::stateFileDirPath.Store(*options[3].second);
  return "";
}

}  // namespace

// Accepts a lone "y" in either case with whitespace around it: " Y \r" passes, "yes" does not. End
// of input or a blank line leaves an empty string, which counts as a refusal.
bool ReadConfirmation(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // The unsigned char parameter matters because std::isspace is undefined for negative values,
  // which plain char can yield for non-ASCII input.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), not_space));
  line.erase(std::find_if(line.rbegin(), line.rend(), not_space).base(), line.end());
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return line == "y";
}

void List(std::ostream& out) {
  out << "List of VMs:\n";
  // The list rows hold exactly the visible templates in byte order of ids.
  for (const auto& item : registry_logic::GetListVms()) out << item.Name << "\n";
}

void Delete(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
  if (args.empty()) {
    out << "delete requires vm_name argument\n";
    return;
  }
  const std::string& target = args[0];
  out << "Delete will delete all the vm and all the associate data with the vm\n"
      << "Are you sure you want to continue [y/N]\n";
  // The prompt must be visible before the read blocks, whatever buffering the stream has.
  out.flush();
  if (!ReadConfirmation(in)) return;
  out << "Deleting vm " << target << "\n";
  // The target is tried as an id first, so an id takes precedence over another template's equal
  // name. A false result from DeleteVmAndFiles means success.
  if (!registry_logic::DeleteVmAndFiles(target)) {
    out << "VM successfuly deleted\n";
    return;
  }
  for (const auto& id : storage_driver::ListVmsDir()) {
    auto vm = registry_logic::GetVm(id);
    // Entries that GetVm cannot load are skipped. The scan ends at the first successful deletion,
    // so one call removes at most one template by name.
    if (!vm || vm->Name != target) continue;
    if (!registry_logic::DeleteVmAndFiles(id)) {
      out << "VM successfuly deleted\n";
      return;
    }
  }
  out << "VM could not be found\n";
}

void DeleteAll(std::istream& in, std::ostream& out) {
  out << "Delete all will delete all the vms and all the associate with the vms\n"
      << "Are you sure you want to continue\n"
      << "[y/n] ";
  out.flush();
  if (!ReadConfirmation(in)) return;
  out << "Deleting all the vms\n";
  for (const auto& id : storage_driver::ListVmsDir()) {
    if (registry_logic::GetVm(id)) registry_logic::DeleteVmAndFiles(id);
  }
  out << "All VMs successfuly deleted\n";
}

Arguments::Arguments()
    : base_path("/var/kivo"),
      vm_dir(storage_driver::kDefaultVmDirPath),
      images_dir(storage_driver::kDefaultImagesDirPath),
      states_dir(storage_driver::kDefaultStateFileDirPath) {}

// The returned app writes into the given Arguments through references, so that object must outlive
// it. Its fields must also hold their defaults beforehand, since capture_default_str copies the
// current values into the help text.
std::unique_ptr<CLI::App> MakeCommandLine(const std::string& program, Arguments& arguments) {
  auto app = std::make_unique<CLI::App>("Kivo Registry Control - Tool to manage registry",
                                        "Kivo Registry Control");
  app->formatter(std::make_shared<UsageFormatter>(LastPathElement(program)));
  app->set_version_flag("--version", KIVO_VERSION);
  // At most one command per call; zero is allowed so that Run can answer a bare call with the help
  // text.
  app->require_subcommand(0, 1);
  app->add_option("--base-path", arguments.base_path, "VMs base path directory")
      ->capture_default_str();
  // The server's layout options, so a store served with another layout is
  // read as the server reads it.
  app->add_option("--vm-dir-path", arguments.vm_dir,
                  "The path to the vm metadata directory (relative to base)")
      ->capture_default_str();
  app->add_option("--image-dir-path", arguments.images_dir,
                  "The path to the images directory (relative to base)")
      ->capture_default_str();
  app->add_option("--state-file-dir-path", arguments.states_dir,
                  "The path to the state files (relative to base)")
      ->capture_default_str();
  app->add_option("--config", arguments.config,
                  "The server's ini file to read the four store options from (options given "
                  "here take precedence)");

  app->add_subcommand("list", "List all VMs");
  auto* delete_cmd = app->add_subcommand("delete", "Delete VM")->alias("d");
  // Not marked as required, so a missing name gets past the parser and is answered by Delete's own
  // message.
  delete_cmd->add_option("vm_name", arguments.delete_args, "the template's id or name");
  app->add_subcommand("delete-all", "Delete all VMs");
  app->add_subcommand("version", "Print kivo registry version")->alias("v");
  auto* check_cmd = app->add_subcommand(
      "check",
      "Check the store (read-only unless --fill-digests); exit status 1 when something is wrong");
  check_cmd->add_flag("--verify", arguments.verify,
                      "Also read every stored file and compare it with its recorded digest");
  check_cmd->add_flag("--fill-digests", arguments.fill_digests,
                      "Record the digests of stored files that have none (a store written "
                      "before digests were kept), under the store lock");
  auto* gc_cmd = app->add_subcommand(
      "gc", "Remove unreferenced shared files and abandoned uploads (asks first)");
  gc_cmd->add_flag("--force", arguments.force,
                   "Remove shared files even when the template directory is missing or empty");
  return app;
}

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  Arguments arguments;
  std::unique_ptr<CLI::App> app = MakeCommandLine(argc > 0 ? argv[0] : "regtool", arguments);
  try {
    // CLI11 also throws for --help and --version. In those cases exit() prints the text and
    // returns 0, while for real errors it returns a nonzero status.
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Hides the parameter of the same name within this block, so parse errors are collected and
    // end up on the output stream.
    std::ostringstream err;
    int status = app->exit(e, out, err);
    out << err.str();
    return status;
  }
  std::string refused = ApplyStoreOptions(*app, argc > 0 ? argv[0] : "regtool", arguments.config,
                                          {{"base-path", &arguments.base_path},
                                           {"vm-dir-path", &arguments.vm_dir},
                                           {"image-dir-path", &arguments.images_dir},
                                           {"state-file-dir-path", &arguments.states_dir}});
  if (!refused.empty()) {
    out << refused << "\n";
    return 1;
  }
  // Looks commands up by their full name, which also matches a call through an alias such as "d".
  // The names must agree with those in MakeCommandLine, because get_subcommand throws on an
  // unknown one.
  auto given = [&app](const char* command) { return app->get_subcommand(command)->parsed(); };
  // Printing the help or the version needs no store, so both work on a machine without one.
  const bool on_store = !app->get_subcommands().empty() && !given("version");
  if (auto missing = on_store ? MissingStore() : std::nullopt) {
    err << "regtool: " << *missing << "\n";
    return kNoStoreStatus;
  }
  if (given("list")) List(out);
  if (given("delete")) Delete(arguments.delete_args, in, out);
  if (given("delete-all")) DeleteAll(in, out);
  if (given("version")) out << KIVO_VERSION << "\n";
  // The check's result becomes the exit status; the other commands fall through to 0.
  if (given("check")) return CheckCommand(out, arguments.verify, arguments.fill_digests);
  if (given("gc")) Gc(in, out, arguments.force);
  if (app->get_subcommands().empty()) out << app->help();
  return 0;
}

}  // namespace regtool
