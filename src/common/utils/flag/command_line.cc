/*
 * Keeps one option set for the whole process and forwards registration, parsing and queries to it.
 * Options must be registered before the arguments are parsed.
 */
#include "common/utils/flag/command_line.h"

#include <cstdlib>

namespace flag {

FlagSet& CommandLine() {
  // Deliberately not deleted, so objects destroyed at process exit can still use the set.
  static FlagSet* set = new FlagSet("", ErrorHandling::ContinueOnError);
  return *set;
}

void SetProgramName(const std::string& path) {
  CommandLine().Init(path, CommandLine().GetErrorHandling());
}

Error Parse(int argc, char** argv) {
  if (argc > 0) SetProgramName(argv[0]);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return CommandLine().Parse(arguments);
}

Error ParseProcessArgs(int argc, char** argv) {
  Error err = Parse(argc, argv);
  // Help was asked for, so it counts as success and start-up goes on.
  if (err && *err == ErrHelp) return std::nullopt;
  return err;
}

void ParseProcessArgsOrExit(int argc, char** argv) {
  if (ParseProcessArgs(argc, argv)) std::exit(1);
}

const std::vector<std::string>& GetUnknownArgs() { return CommandLine().Unknown(); }

void StringListVar(Setting<std::vector<std::string>>* target, const std::string& name,
                   const std::string& def, const std::string& usage) {
  CommandLine().StringListVar(target, name, def, usage);
}

}  // namespace flag
