// The ini-file option reader: sets registered options from a file of
// "name = value" lines after the command line has been parsed, and re-reads
// the file on SIGHUP and every configUpdateInterval.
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
// them. Every option value lives in a flag::Setting whose Get/Store take its
// own mutex, so a reader sees the whole old or the whole new value; the
// re-read applies each value through FlagSet::SetValueOnlyIfUnset, which
// checks "set on the command line or from the environment" and stores under
// the set's lock. Re-reads themselves are serialised.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/utils/flag/flag.h"

namespace platform::ini {

struct Options {
  flag::Setting<std::string> config;
  flag::Setting<flag::Duration> configUpdateInterval;
  flag::Setting<bool> dumpflags;
  flag::Setting<bool> allowUnknownFlags;
  flag::Setting<bool> allowMissingConfig;
};

// Registers config, configUpdateInterval, dumpflags, allowUnknownFlags and
// allowMissingConfig into `set`.
void RegisterFlags(flag::FlagSet& set, Options& options);
// The process-wide options, registered into `set` (normally CommandLine()).
Options& ProcessOptions();
void RegisterFlags(flag::FlagSet& set);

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
bool LoadFile(flag::FlagSet& set, const Options& options, const std::string& program_path,
              const Io& io);

// One re-read: the options whose value changed, with secrets masked. Also
// logged. Unreadable files, unknown names and refused values are logged and
// leave the values as they are.
struct Change {
  std::string name;
  std::string shown;  // the new value, or a mask for a secret
};
std::vector<Change> Reread(flag::FlagSet& set, const Options& options,
                           const std::string& program_path);

// Options whose values never appear in logs.
bool IsSecretOption(const std::string& name);
std::string ShownValue(const std::string& name, const std::string& value);

// Blocks SIGHUP in the calling thread; threads created afterwards inherit
// the mask, so only the reader's own thread receives it. Start-up calls this
// first thing in main.
void BlockHangupSignal();

// Starts the two re-read threads (process lifetime): one waiting for
// SIGHUP, one re-reading every configUpdateInterval while that is not zero.
void StartRereading(flag::FlagSet& set, const Options& options, const std::string& program_path);

// Start-up's step: LoadFile with the process's streams and exit, then
// StartRereading, over the process-wide options.
void Load(flag::FlagSet& set, const std::string& program_path);

}  // namespace platform::ini
