// The ini-file option reader: sets a program's options from a file of
// "name = value" lines after the command line has been parsed, and re-reads
// the file on SIGHUP and every configUpdateInterval. The options are the
// program's, seen through OptionTable; the reader's own settings come as
// Settings (the server registers both as options: registrymain's
// ini_options.h).
//
// File syntax: one option per line as name = value (name and value trimmed
// of blanks, the value taken literally, quotes included); blank lines and
// lines beginning with "#", ";" or "[" are ignored; "#import path" includes
// another file, a relative path being taken relative to the importing file's
// directory. Entries for config and dumpflags are ignored: they only make
// sense on the command line or in the environment, and a dump fed back as a
// config file would otherwise dump again and exit.
//
// Concurrency: request threads read option values while a re-read changes
// them. The table's values must be safe to read while they change (the
// server's option set guards each value); the re-read applies each value
// through OptionTable::SetValueOnlyIfUnset, which checks "set on the command
// line or from the environment" and stores as one step. Re-reads themselves
// are serialised.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform::ini {

// The program's options as the reader sets them.
class OptionTable {
 public:
  virtual ~OptionTable() = default;
  virtual bool Has(const std::string& name) const = 0;
  // Given on the command line or from the environment: the file leaves it.
  virtual bool IsSet(const std::string& name) const = 0;
  // Sets the value without counting it as set; the refusal's text when the
  // value is refused.
  virtual std::optional<std::string> SetValueOnly(const std::string& name,
                                                  const std::string& value) = 0;
  // Sets the value only when the option is not set, checked and applied as
  // one step, so a concurrent setting is never overwritten. A refused value
  // leaves the previous one in place. *changed tells whether the value's
  // text changed.
  virtual std::optional<std::string> SetValueOnlyIfUnset(const std::string& name,
                                                         const std::string& value,
                                                         bool* changed) = 0;
  // The value as text.
  virtual std::string ValueText(const std::string& name) const = 0;
  // Every option's name and value text, in name order.
  virtual void VisitAll(
      const std::function<void(const std::string& name, const std::string& value)>& fn) const = 0;
};

// The reader's own settings (the options config, dumpflags,
// allowUnknownFlags, allowMissingConfig, configUpdateInterval), asked each
// time they matter: the environment may name the file after start-up's
// load, and the file may itself allow unknown names or set the interval.
struct Settings {
  std::function<std::string()> config;  // the file; empty: none
  std::function<bool()> dumpflags;
  std::function<bool()> allow_unknown_flags;
  std::function<bool()> allow_missing_config;
  std::function<std::chrono::nanoseconds()> update_interval;  // zero: no periodic re-read
};

// Where the reader writes and how it ends the process; replaceable in tests.
struct Io {
  std::ostream* out;              // dumpflags
  std::ostream* err;              // messages
  std::function<void(int)> exit;  // must not return in production
};
Io ProcessIo();

// The path of the config option: absolute paths and http(s) addresses
// unchanged, "./..." relative to the working directory, any other relative
// path relative to the directory of the program path as invoked.
std::string ResolveConfigPath(const std::string& config, const std::string& program_path);

struct Entry {
  std::string name;
  std::string value;
  std::string origin;  // "path:line", for messages
};

enum class ReadFailure { kNone, kUnreadable, kMalformed };

// Reads the entries of `path` and of the files it imports, in file order.
ReadFailure ReadEntries(const std::string& path, std::vector<Entry>* entries, std::string* message);

// Start-up (after the command line is parsed): applies the file named by
// config to options not set on the command line, without counting them as
// set; handles dumpflags. Returns false when it called io.exit (which only
// returns in tests).
bool LoadFile(OptionTable& options, const Settings& settings, const std::string& program_path,
              const Io& io);

// One re-read: the options whose value changed, with secrets masked. Also
// logged. Unreadable files, unknown names and refused values are logged and
// leave the values as they are.
struct Change {
  std::string name;
  std::string shown;  // the new value, or a mask for a secret
};
std::vector<Change> Reread(OptionTable& options, const Settings& settings,
                           const std::string& program_path);

// Options whose values never appear in logs.
bool IsSecretOption(const std::string& name);
std::string ShownValue(const std::string& name, const std::string& value);

// Blocks SIGHUP in the calling thread; threads created afterwards inherit
// the mask, so only the reader's own thread receives it. Start-up calls this
// first thing in main.
void BlockHangupSignal();

// Starts the two re-read threads (process lifetime): one waiting for
// SIGHUP, one re-reading every update interval while that is not zero.
// `options` must live for the process; `settings` is copied.
void StartRereading(OptionTable& options, const Settings& settings,
                    const std::string& program_path);

}  // namespace platform::ini
