// The option set: named, typed options with usage texts, parsed from the
// command line (single-dash syntax), settable from the environment and from
// the ini reader, listed by PrintDefaults.
//
// Option values are read by request threads while the ini reader's re-read
// may change them, so every value lives in a `Setting`, whose Get/Store are
// guarded by its own mutex: a reader always sees a whole old or a whole new
// value, never a torn one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace flag {

// An error is a value with a text; none means success.
using Error = std::optional<std::string>;

template <class T>
class Setting {
 public:
  Setting() = default;
  explicit Setting(T value) : value_(std::move(value)) {}
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using Duration = std::chrono::nanoseconds;

// The interface of one option value.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // Boolean options may stand alone on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the listing ("string", "int", ...); empty for booleans.
  virtual std::string TypeWord() const { return "value"; }
  // The text form of the kind's zero value (no default clause in the listing).
  virtual std::string ZeroText() const { return ""; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::shared_ptr<Value> value;
  std::string DefValue;
};

enum class ErrorHandling { ContinueOnError = 0, ExitOnError = 1, PanicOnError = 2 };

// "flag: help requested"
extern const std::string ErrHelp;

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  void Init(std::string name, ErrorHandling handling);

  // Registration: the target is set to the default. The set keeps the target
  // pointer; targets outlive the set (module globals or allocated here).
  void BoolVar(Setting<bool>* target, const std::string& name, bool def, const std::string& usage);
  void IntVar(Setting<std::int64_t>* target, const std::string& name, std::int64_t def,
              const std::string& usage);
  void Int64Var(Setting<std::int64_t>* target, const std::string& name, std::int64_t def,
                const std::string& usage);
  void UintVar(Setting<std::uint64_t>* target, const std::string& name, std::uint64_t def,
               const std::string& usage);
  void Uint64Var(Setting<std::uint64_t>* target, const std::string& name, std::uint64_t def,
                 const std::string& usage);
  void StringVar(Setting<std::string>* target, const std::string& name, const std::string& def,
                 const std::string& usage);
  void Float64Var(Setting<double>* target, const std::string& name, double def,
                  const std::string& usage);
  void DurationVar(Setting<Duration>* target, const std::string& name, Duration def,
                   const std::string& usage);
  void StringListVar(Setting<std::vector<std::string>>* target, const std::string& name,
                     const std::string& def, const std::string& usage);
  Setting<bool>* Bool(const std::string& name, bool def, const std::string& usage);
  Setting<std::int64_t>* Int(const std::string& name, std::int64_t def, const std::string& usage);
  Setting<std::int64_t>* Int64(const std::string& name, std::int64_t def, const std::string& usage);
  Setting<std::uint64_t>* Uint(const std::string& name, std::uint64_t def,
                               const std::string& usage);
  Setting<std::uint64_t>* Uint64(const std::string& name, std::uint64_t def,
                                 const std::string& usage);
  Setting<std::string>* String(const std::string& name, const std::string& def,
                               const std::string& usage);
  Setting<double>* Float64(const std::string& name, double def, const std::string& usage);
  Setting<Duration>* Duration_(const std::string& name, Duration def, const std::string& usage);
  void Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage);

  // Parses arguments (without the program path). Unknown names and stray
  // arguments are collected (GetUnknown), not refused.
  Error Parse(const std::vector<std::string>& arguments);
  bool Parsed() const;
  std::vector<std::string> Args() const;
  std::size_t NArg() const;
  std::string Arg(std::size_t i) const;
  std::size_t NFlag() const;
  const Flag* Lookup(const std::string& name) const;
  // Sets a registered option as if given on the command line.
  Error Set(const std::string& name, const std::string& value);
  // Sets a registered option's value without counting it as set (ini file).
  Error SetValueOnly(const std::string& name, const std::string& value);
  // The ini re-read: sets the value only when the option is not set (command
  // line, environment, Set), checked and applied under one lock so a
  // concurrent Set is never overwritten. A refused value leaves the previous
  // value in place. *changed tells whether the value's text changed.
  Error SetValueOnlyIfUnset(const std::string& name, const std::string& value, bool* changed);
  bool IsSet(const std::string& name) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void PrintDefaults() const;
  std::ostream& Output() const;
  void SetOutput(std::ostream* output);
  // Where the listing's closing line feed goes (standard output when none);
  // a hook for tests.
  void SetStdout(std::ostream* out);
  const std::string& Name() const;
  ErrorHandling GetErrorHandling() const;
  const std::vector<std::string>& Unknown() const;

  std::function<void()> Usage;  // none: the default usage function

 private:
  Error ParseOne(bool* done);
  Error Failf(const std::string& message);
  void CallUsage() const;
  void DefaultUsage() const;
  Flag* FindFlag(const std::string& name);
  template <class T>
  T* Own(std::unique_ptr<T> owned);

  std::string name_;
  ErrorHandling handling_;
  bool parsed_ = false;
  // Guards actual_ and the value changes of Set and the ini re-read, which
  // may run on its own thread while start-up applies the environment.
  mutable std::mutex mutex_;
  std::set<std::string> actual_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> unknown_;
  std::vector<std::string> args_;
  std::ostream* output_ = nullptr;
  std::ostream* stdout_ = nullptr;
  std::vector<std::shared_ptr<void>> owned_;  // settings allocated by Bool, Int, ...
};

// The process-wide option set (name: the program path, ContinueOnError).
FlagSet& CommandLine();
// Sets the program path shown by the process-wide usage.
void SetProgramName(const std::string& path);

// The process-wide Parse over the process arguments (argv[0] becomes the
// set's name); returns the error so the caller can decide, ErrHelp included.
Error Parse(int argc, char** argv);
const std::vector<std::string>& GetUnknownArgs();

// Start-up's parse of the command line. A malformed argument or a refused
// value has been reported (message and listing) and is returned: start-up
// ends with status 1 rather than run with the options after it lost (an
// -enable-auth behind a typo would leave the server open). -h has printed the
// listing and is not an error.
Error ParseProcessArgs(int argc, char** argv);
// ParseProcessArgs, ending the process with status 1 on its error.
void ParseProcessArgsOrExit(int argc, char** argv);

std::string FlagToEnv(const std::string& prefix, const std::string& name);
// Applies environment variables to options not set on the command line and
// warns (on standard output) about variables shadowed by the command line.
// Returns the last refused value's error.
Error SetFlagsFromEnv(const std::string& prefix, FlagSet& set);
// The same over a given environment ("NAME=value" entries) with the warnings
// going to `warnings`; every refused value's error is appended to `refused`
// when given.
Error SetFlagsFromEnv(const std::string& prefix, FlagSet& set,
                      const std::vector<std::string>& environment, std::ostream& warnings,
                      std::vector<std::string>* refused = nullptr);
// Start-up's environment step on CommandLine: every refused value is written
// with a line feed to standard error and the last one returned, so start-up
// ends with status 1 instead of running without a setting the operator asked
// for (KIVO_USE_HTTPS=yes).
Error SetProcessFlagsFromEnv(const std::string& prefix);
// SetProcessFlagsFromEnv, ending the process with status 1 on its error.
void SetProcessFlagsFromEnvOrExit(const std::string& prefix);
// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

// Registers the process-wide list option into CommandLine.
void StringListVar(Setting<std::vector<std::string>>* target, const std::string& name,
                   const std::string& def, const std::string& usage);

}  // namespace flag
