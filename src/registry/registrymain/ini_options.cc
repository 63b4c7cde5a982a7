/*
 * Connects the ini reader to a flag set. Parsing the command line fills an IniSettings,
 * IniReaderSettings hands those values to the reader as callbacks, and FlagSetTable turns the
 * reader's lookups and writes into calls on the set. LoadIniFile joins them at start-up, so the
 * options must be registered and parsed before it runs.
 */
#include "registry/registrymain/ini_options.h"

namespace registrymain {

// The set writes parsed values through these pointers, so `settings` must live as long as the set
// is used.
void RegisterIniOptions(flag::FlagSet& set, IniSettings& settings) {
  set.StringVar(&settings.config, "config", "",
                "Path to ini config file (absolute, http(s) address, \"./\" relative to the "
                "working directory, or relative to the program's directory)");
  set.DurationVar(&settings.configUpdateInterval, "configUpdateInterval", flag::Duration(0),
                  "Update interval for re-reading config file set via -config flag. Zero "
                  "disables config file re-reading.");
  set.BoolVar(&settings.dumpflags, "dumpflags", false,
              "Dumps values for all flags defined in the app into stdout in ini-compatible "
              "syntax and terminates the app.");
  set.BoolVar(&settings.allowUnknownFlags, "allowUnknownFlags", false,
              "Don't terminate the app if ini file contains unknown flags.");
  set.BoolVar(&settings.allowMissingConfig, "allowMissingConfig", false,
              "Don't terminate the app if the ini file cannot be read.");
}

// Allocated once and never freed, so the callbacks of a re-read thread still find valid settings
// while the process exits.
IniSettings& ProcessIniSettings() {
  static IniSettings* settings = new IniSettings();
  return *settings;
}

// The callbacks hold a pointer and call Get each time, so a value that changes during loading
// counts at once: a file line allowUnknownFlags = true already covers an unknown name on the next
// line.
platform::ini::Settings IniReaderSettings(const IniSettings& settings) {
  const IniSettings* s = &settings;
  return platform::ini::Settings{
      .config = [s] { return s->config.Get(); },
      .dumpflags = [s] { return s->dumpflags.Get(); },
      .allow_unknown_flags = [s] { return s->allowUnknownFlags.Get(); },
      .allow_missing_config = [s] { return s->allowMissingConfig.Get(); },
      .update_interval = [s] { return s->configUpdateInterval.Get(); },
  };
}

bool FlagSetTable::Has(const std::string& name) const { return set_.Lookup(name) != nullptr; }

bool FlagSetTable::IsSet(const std::string& name) const { return set_.IsSet(name); }

// The option stays unset in the sense of IsSet, so the environment or a later re-read can still
// replace a value from the file.
std::optional<std::string> FlagSetTable::SetValueOnly(const std::string& name,
                                                      const std::string& value) {
  return set_.SetValueOnly(name, value);
}

// Test and write are one call on the set, so no other setter can get in between, as it could with
// IsSet followed by SetValueOnly.
std::optional<std::string> FlagSetTable::SetValueOnlyIfUnset(const std::string& name,
                                                             const std::string& value,
                                                             bool* changed) {
  return set_.SetValueOnlyIfUnset(name, value, changed);
}

// An unknown name gives the same empty text as an option whose value is empty; Has tells the two
// apart.
std::string FlagSetTable::ValueText(const std::string& name) const {
  const flag::Flag* flag = set_.Lookup(name);
  return flag == nullptr ? "" : flag->value->String();
}

void FlagSetTable::VisitAll(
    const std::function<void(const std::string& name, const std::string& value)>& fn) const {
  set_.VisitAll([&fn](const flag::Flag& flag) { fn(flag.Name, flag.value->String()); });
}

void LoadIniFile(flag::FlagSet& set, const std::string& program_path) {
  // Bound to the set of the first call; a later call with another set would still use the first.
  static FlagSetTable* table = new FlagSetTable(set);  // the re-read threads keep it
  const platform::ini::Settings settings = IniReaderSettings(ProcessIniSettings());
  // False also covers a finished dump of the options, not just a failed load; either way no
  // re-read thread starts.
  if (!platform::ini::LoadFile(*table, settings, program_path, platform::ini::ProcessIo())) return;
  platform::ini::StartRereading(*table, settings, program_path);
}

}  // namespace registrymain
