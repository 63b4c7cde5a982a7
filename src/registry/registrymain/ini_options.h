// The ini reader (platform/ini) over the server's option set: its own
// options (config, configUpdateInterval, dumpflags, allowUnknownFlags,
// allowMissingConfig) registered like every other option, and the option
// set seen as the table of options the reader sets.
#pragma once

#include <optional>
#include <string>

#include "common/utils/flag/flag_set.h"
#include "platform/ini/ini.h"

namespace registrymain {

struct IniSettings {
  flag::Setting<std::string> config;
  flag::Setting<flag::Duration> configUpdateInterval;
  flag::Setting<bool> dumpflags;
  flag::Setting<bool> allowUnknownFlags;
  flag::Setting<bool> allowMissingConfig;
};

void RegisterIniOptions(flag::FlagSet& set, IniSettings& settings);

// The server's own settings (registered into CommandLine() by
// RegisterAllOptions); they live for the process.
IniSettings& ProcessIniSettings();

// The reader's settings, each read from `settings` when the reader asks
// (`settings` must outlive every use, the re-read threads' included).
platform::ini::Settings IniReaderSettings(const IniSettings& settings);

// An option set as the reader's table: "set" means set on the command line
// or from the environment (FlagSet::IsSet); values are set through the
// set's own value-only setters, under its lock.
class FlagSetTable : public platform::ini::OptionTable {
 public:
  explicit FlagSetTable(flag::FlagSet& set) : set_(set) {}
  bool Has(const std::string& name) const override;
  bool IsSet(const std::string& name) const override;
  std::optional<std::string> SetValueOnly(const std::string& name,
                                          const std::string& value) override;
  std::optional<std::string> SetValueOnlyIfUnset(const std::string& name, const std::string& value,
                                                 bool* changed) override;
  std::string ValueText(const std::string& name) const override;
  void VisitAll(const std::function<void(const std::string& name, const std::string& value)>& fn)
      const override;

 private:
  flag::FlagSet& set_;
};

// Start-up's step over the process-wide options: LoadFile with the
// process's streams and exit, then the re-read threads.
void LoadIniFile(flag::FlagSet& set, const std::string& program_path);

}  // namespace registrymain
