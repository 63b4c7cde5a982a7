/*
 * Fills options from environment variables after the command line has been parsed, so that the
 * command line wins. The variable name is derived from each option's name, looked up in a snapshot
 * of the environment and passed to the set; refused values are collected and do not stop the pass.
 * The process-wide variants add printing and the exit status.
 */
#include "common/utils/flag/environment.h"

#include <iostream>
#include <optional>
#include <unordered_set>

#include "common/utils/flag/command_line.h"
#include "platform/convert/convert.h"

extern char** environ;

namespace flag {

namespace convert = platform::convert;

// With prefix KIVO, "use-https" gives KIVO_USE_HTTPS. Underscores stay, so "a-b" and "a_b" would
// share one variable.
std::string FlagToEnv(const std::string& prefix, const std::string& name) {
  std::string out = prefix + "_";
  for (char c : name) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  // `environ` itself can be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Error SetFlagsFromEnv(const std::string& prefix, FlagSet& set,
                      const std::vector<std::string>& environment, std::ostream& warnings,
                      std::vector<std::string>* refused) {
  std::unordered_set<std::string> already_set;
  // Taken before anything is applied, since options filled from the environment below would
  // otherwise count as set on the command line.
  set.Visit([&](const Flag& flag) { already_set.insert(FlagToEnv(prefix, flag.Name)); });

  auto lookup = [&environment](const std::string& name) -> std::optional<std::string> {
    for (const auto& entry : environment) {
      // The size check keeps the index in range, and the '=' stops KIVO_X from matching
      // "KIVO_XY=1". The first matching entry wins.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        return entry.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  };

  std::unordered_set<std::string> used;
  Error last;
  set.VisitAll([&](const Flag& flag) {
    std::string env_name = FlagToEnv(prefix, flag.Name);
    if (already_set.count(env_name) != 0) return;
    std::optional<std::string> value = lookup(env_name);
    // An empty variable counts as unset, so the option keeps its default.
    if (!value || value->empty()) return;
    used.insert(env_name);
    if (Error err = set.Set(flag.Name, *value)) {
      // The loop goes on after a refusal, so `last` ends up with the final one and `refused` with
      // all of them in visiting order.
      last = "invalid value " + convert::Quote(*value) + " for " + env_name + ": " + *err;
      if (refused != nullptr) refused->push_back(*last);
    }
  });

  for (const auto& entry : environment) {
    // An entry without '=' is taken whole as the name.
    std::string name = entry.substr(0, entry.find('='));
    if (already_set.count(name) != 0 && used.count(name) == 0) {
      warnings << "WARNING: conflicting environment variable  " << name
               << "  is shadowed by corresponding command-line flag (either unset environment "
                  "variable or disable flag)\n";
    }
  }
  return last;
}

Error SetFlagsFromEnv(const std::string& prefix, FlagSet& set) {
  return SetFlagsFromEnv(prefix, set, ProcessEnvironment(), std::cout);
}

Error SetProcessFlagsFromEnv(const std::string& prefix) {
  std::vector<std::string> refused;
  Error last = SetFlagsFromEnv(prefix, CommandLine(), ProcessEnvironment(), std::cout, &refused);
  for (const auto& message : refused) std::cerr << message << "\n";
  return last;
}

void SetProcessFlagsFromEnvOrExit(const std::string& prefix) {
  if (SetProcessFlagsFromEnv(prefix)) std::exit(1);
}

}  // namespace flag
