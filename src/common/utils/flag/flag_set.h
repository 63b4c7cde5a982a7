// A set of named, typed options with usage texts: registration, parsing of
// a command line (single-dash syntax, "-name value", "-name=value", a lone
// "-name" for booleans, "--" ending the options), setting by name for the
// environment and the ini reader, and the listing (PrintDefaults).
//
// Values are changed under the set's lock (Set, the ini re-read) while
// request threads read them through their Settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/utils/flag/setting.h"
#include "common/utils/flag/value.h"

namespace flag {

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

}  // namespace flag
