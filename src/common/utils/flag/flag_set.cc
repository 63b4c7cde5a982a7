/*
 * Registers named options, parses a command line into them and sets them by name. Each option is a
 * Flag in formal_ whose Value writes through to the Setting the program reads, while actual_ holds
 * the names that were explicitly set. Parse consumes args_ from the front by repeated ParseOne
 * calls; a failure is printed by Failf before handling_ decides between returning, exiting and
 * throwing. Options must be registered before parsing, since unregistered names only end up in
 * unknown_. mutex_ covers value changes and actual_, not formal_ or args_, so registration belongs
 * before any concurrent use.
 */
#include "common/utils/flag/flag_set.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "platform/convert/convert.h"
#include "common/utils/flag/listing.h"

namespace flag {

namespace convert = platform::convert;

const std::string ErrHelp = "flag: help requested";

namespace {

// The search resumes after each match in the input, so inserted text is not searched again; that
// is why replacing a line feed by one plus an indent ends. An empty from would match forever, so
// it must not be passed.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(from, start);
    if (at == std::string::npos) return out + text.substr(start);
    out += text.substr(start, at - start) + to;
    start = at + from.size();
  }
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

// Changes only the name and the error handling; registered options and the state of an earlier
// parse stay.
void FlagSet::Init(std::string name, ErrorHandling handling) {
  name_ = std::move(name);
  handling_ = handling;
}

// Keeps the setting alive as long as the set. Converting to shared_ptr<void> retains the deleter
// of T, so settings of different types can share owned_.
template <class T>
T* FlagSet::Own(std::unique_ptr<T> owned) {
  T* raw = owned.get();
  owned_.push_back(std::shared_ptr<T>(std::move(owned)));
  return raw;
}

void FlagSet::Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage) {
  // The default text is read from the value right here, so the typed methods must store the
  // default in the target before they call Var.
  Flag flag{name, usage, value, value->String()};
  // A duplicate name throws and leaves the first registration in place.
  if (formal_.count(name) != 0) {
    std::string message =
        name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
    Output() << message << "\n";
    throw std::logic_error(message);
  }
  formal_.emplace(name, std::move(flag));
}

void FlagSet::BoolVar(Setting<bool>* target, const std::string& name, bool def,
                      const std::string& usage) {
  target->Store(def);
  Var(std::make_shared<BoolValue>(target), name, usage);
}

void FlagSet::IntVar(Setting<std::int64_t>* target, const std::string& name, std::int64_t def,
                     const std::string& usage) {
  target->Store(def);
  Var(std::make_shared<IntValue>(target), name, usage);
}

void FlagSet::Int64Var(Setting<std::int64_t>* target, const std::string& name, std::int64_t def,
                       const std::string& usage) {
  IntVar(target, name, def, usage);
}

void FlagSet::UintVar(Setting<std::uint64_t>* target, const std::string& name, std::uint64_t def,
                      const std::string& usage) {
  target->Store(def);
  Var(std::make_shared<UintValue>(target), name, usage);
}

void FlagSet::Uint64Var(Setting<std::uint64_t>* target, const std::string& name, std::uint64_t def,
                        const std::string& usage) {
  UintVar(target, name, def, usage);
}

void FlagSet::StringVar(Setting<std::string>* target, const std::string& name,
                        const std::string& def, const std::string& usage) {
  target->Store(def);
  Var(std::make_shared<StringValue>(target), name, usage);
}

void FlagSet::Float64Var(Setting<double>* target, const std::string& name, double def,
                         const std::string& usage) {
  target->Store(def);
  Var(std::make_shared<FloatValue>(target), name, usage);
}

void FlagSet::DurationVar(Setting<Duration>* target, const std::string& name, Duration def,
                          const std::string& usage) {
  target->Store(def);
  Var(std::make_shared<DurationValue>(target), name, usage);
}

void FlagSet::StringListVar(Setting<std::vector<std::string>>* target, const std::string& name,
                            const std::string& def, const std::string& usage) {
  std::vector<std::string> list;
  // An empty default gives an empty list. Only the default is trimmed: "a, b" becomes "a" and "b"
  // here, whereas the same text given to Set keeps the blank before b.
  if (!def.empty()) {
    for (const auto& element : SplitAt(def, ',')) list.push_back(TrimBlanks(element));
  }
  target->Store(std::move(list));
  Var(std::make_shared<StringListValue>(target), name, usage);
}

// The setting belongs to the set, so the returned pointer is valid only while the set lives. The
// other methods returning a Setting work the same way.
Setting<bool>* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto* target = Own(std::make_unique<Setting<bool>>());
  BoolVar(target, name, def, usage);
  return target;
}

Setting<std::int64_t>* FlagSet::Int(const std::string& name, std::int64_t def,
                                    const std::string& usage) {
  auto* target = Own(std::make_unique<Setting<std::int64_t>>());
  IntVar(target, name, def, usage);
  return target;
}

Setting<std::int64_t>* FlagSet::Int64(const std::string& name, std::int64_t def,
                                      const std::string& usage) {
  return Int(name, def, usage);
}

Setting<std::uint64_t>* FlagSet::Uint(const std::string& name, std::uint64_t def,
                                      const std::string& usage) {
  auto* target = Own(std::make_unique<Setting<std::uint64_t>>());
  UintVar(target, name, def, usage);
  return target;
}

Setting<std::uint64_t>* FlagSet::Uint64(const std::string& name, std::uint64_t def,
                                        const std::string& usage) {
  return Uint(name, def, usage);
}

Setting<std::string>* FlagSet::String(const std::string& name, const std::string& def,
                                      const std::string& usage) {
  auto* target = Own(std::make_unique<Setting<std::string>>());
  StringVar(target, name, def, usage);
  return target;
}

Setting<double>* FlagSet::Float64(const std::string& name, double def, const std::string& usage) {
  auto* target = Own(std::make_unique<Setting<double>>());
  Float64Var(target, name, def, usage);
  return target;
}

Setting<Duration>* FlagSet::Duration_(const std::string& name, Duration def,
                                      const std::string& usage) {
  auto* target = Own(std::make_unique<Setting<Duration>>());
  DurationVar(target, name, def, usage);
  return target;
}

// Each call starts with fresh unknown_ and args_, but values and names set by an earlier call
// remain. After an error the arguments not yet consumed stay in args_.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  unknown_.clear();
  parsed_ = true;
  args_ = arguments;
  while (true) {
    bool done = false;
    Error err = ParseOne(&done);
    if (!err) {
      if (done) return std::nullopt;
      continue;
    }
    // ParseOne has already written its output, so only the reaction differs here. ErrHelp takes
    // the same path: with ExitOnError a help request also exits with 2.
    switch (handling_) {
      case ErrorHandling::ContinueOnError:
        return err;
      case ErrorHandling::ExitOnError:
        std::exit(2);
      case ErrorHandling::PanicOnError:
        throw std::runtime_error(*err);
    }
  }
}

// Consumes one option with its value, or one stray argument. *done is set only at the end of the
// input or at "--"; std::nullopt without it asks the caller to go on.
Error FlagSet::ParseOne(bool* done) {
  if (args_.empty()) {
    *done = true;
    return std::nullopt;
  }
  // Copied because the front element is erased while its text is still needed.
  const std::string s = args_.front();
  // A stray argument, a lone "-" included, does not end parsing; options after it are still read.
  if (s.size() < 2 || s[0] != '-') {
    unknown_.push_back(s);
    args_.erase(args_.begin());
    return std::nullopt;
  }
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    // The "--" itself is dropped and what follows stays in args_ for the program.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      *done = true;
      return std::nullopt;
    }
  }
  std::string name = s.substr(dashes);
  // Checked before the erase, so a malformed argument such as "---x" or "-=x" remains first in
  // args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Failf("bad flag syntax: " + s);
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first '=' splits: "listen_addr=a=b" gives the name "listen_addr" and the value "a=b".
  std::size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  Flag* flag = FindFlag(name);
  if (flag == nullptr) {
    // Reached only for unregistered names, so a program may register its own "help" or "h".
    if (name == "help" || name == "h") {
      CallUsage();
      return ErrHelp;
    }
    // Only the name is kept: "-foo=1" records "foo" and drops the 1, while for "-bar x" the x is
    // collected by the next call as a stray argument.
    unknown_.push_back(name);
    return std::nullopt;
  }
  // Sets the value and records the option under the lock; messages and the
  // listing are written after it is released.
  auto apply = [this, flag, &name](const std::string& text) -> Error {
    std::lock_guard lock(mutex_);
    if (Error err = flag->value->Set(text)) return err;
    actual_.insert(name);
    return std::nullopt;
  };
  // A boolean does not take the following argument: "-enable-auth false" sets true and leaves
  // "false" as a stray. Turning it off needs the "=" form.
  if (flag->value->IsBoolFlag()) {
    if (has_value) {
      if (Error err = apply(value)) {
        return Failf("invalid boolean value " + convert::Quote(value) + " for -" + name + ": " +
                     *err);
      }
    } else if (Error err = apply("true")) {
      return Failf("invalid boolean flag " + name + ": " + *err);
    }
    return std::nullopt;
  }
  // The next argument is taken whatever it looks like, so "-listen_addr -enable-auth" stores
  // "-enable-auth" as the address. With "-listen_addr=" has_value is already true, so the value is
  // empty and nothing more is consumed.
  if (!has_value && !args_.empty()) {
    has_value = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!has_value) return Failf("flag needs an argument: -" + name);
  if (Error err = apply(value)) {
    return Failf("invalid value " + convert::Quote(value) + " for flag -" + name + ": " + *err);
  }
  return std::nullopt;
}

// Hands the message back as the error, so a caller can print and fail in one return statement.
Error FlagSet::Failf(const std::string& message) {
  Output() << message << "\n";
  CallUsage();
  return message;
}

void FlagSet::CallUsage() const {
  if (Usage) {
    Usage();
  } else {
    DefaultUsage();
  }
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

bool FlagSet::Parsed() const { return parsed_; }
std::vector<std::string> FlagSet::Args() const { return args_; }
std::size_t FlagSet::NArg() const { return args_.size(); }
std::string FlagSet::Arg(std::size_t i) const { return i < args_.size() ? args_[i] : ""; }

std::size_t FlagSet::NFlag() const {
  std::lock_guard lock(mutex_);
  return actual_.size();
}

Flag* FlagSet::FindFlag(const std::string& name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Returns the value's bare error without printing it, unlike ParseOne. The name is recorded only
// after success, so a refused text does not make the option count as set.
Error FlagSet::Set(const std::string& name, const std::string& value) {
  Flag* flag = FindFlag(name);
  if (flag == nullptr) return "no such flag -" + name;
  std::lock_guard lock(mutex_);
  if (Error err = flag->value->Set(value)) return err;
  actual_.insert(name);
  return std::nullopt;
}

// Leaves actual_ alone, so a later SetValueOnlyIfUnset can still replace the value.
Error FlagSet::SetValueOnly(const std::string& name, const std::string& value) {
  Flag* flag = FindFlag(name);
  if (flag == nullptr) return "no such flag -" + name;
  std::lock_guard lock(mutex_);
  return flag->value->Set(value);
}

Error FlagSet::SetValueOnlyIfUnset(const std::string& name, const std::string& value,
                                   bool* changed) {
  *changed = false;
  Flag* flag = FindFlag(name);
  if (flag == nullptr) return "no such flag -" + name;
  std::lock_guard lock(mutex_);
  // An option that is already set is no error; the caller sees success with *changed still false.
  if (actual_.count(name) != 0) return std::nullopt;
  // This text serves twice. It restores the value after a refusal, so Set has to accept what
  // String writes, and it is compared with the new text in the value's own form: "0xa" over 10 is
  // no change.
  const std::string before = flag->value->String();
  if (Error err = flag->value->Set(value)) {
    // A refused text may already have changed the value (0 for a number).
    flag->value->Set(before);
    return err;
  }
  *changed = flag->value->String() != before;
  return std::nullopt;
}

bool FlagSet::IsSet(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return actual_.count(name) != 0;
}

// The names are copied so that fn runs without the lock and may itself call Set or IsSet; the
// mutex is not recursive. Calls come in name order.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  std::set<std::string> names;
  {
    std::lock_guard lock(mutex_);
    names = actual_;
  }
  // at() finds each name, because names enter actual_ only after a lookup in formal_ succeeded.
  for (const auto& name : names) fn(formal_.at(name));
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

// The options go to Output(), but the closing line feed goes to stdout_ or standard output.
void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  VisitAll([&out](const Flag& flag) {
    std::string line = "\n-" + flag.Name;
    FlagDescription description = Describe(flag);
    if (!description.value_name.empty()) line += " " + description.value_name;
    // The width of 40 counts the leading line feed, so usage texts start after 39 visible
    // characters. A longer head gets no padding and the usage follows it directly.
    if (line.size() < 40) line += std::string(40 - line.size(), ' ');
    line += ReplaceAll(description.usage, "\n", "\n    \t");
    if (description.default_text) line += " (default: \"" + *description.default_text + "\")";
    out << line << "\n";
  });
  (stdout_ != nullptr ? *stdout_ : std::cout) << "\n";
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }
// Only the pointer is kept, so the stream must outlive its use by the set; null brings back
// standard error.
void FlagSet::SetOutput(std::ostream* output) { output_ = output; }
void FlagSet::SetStdout(std::ostream* out) { stdout_ = out; }
const std::string& FlagSet::Name() const { return name_; }
ErrorHandling FlagSet::GetErrorHandling() const { return handling_; }
const std::vector<std::string>& FlagSet::Unknown() const { return unknown_; }

}  // namespace flag
