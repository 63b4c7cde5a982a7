/*
 * Registers the logging options in a flag set and turns their values into the logging library's
 * Options. Options with a syntax of their own get a flag::Value class that checks the text before
 * storing it, so a refused text leaves the old value in place. Registration puts the defaults into
 * LoggingSettings, parsing overwrites them, and LoggingOptionsOf copies the result out. It should
 * therefore run after both.
 */
#include "registry/registrymain/logging_options.h"

#include <memory>
#include <utility>
#include <vector>

namespace registrymain {
namespace {

using platform::logging::ParseLevel;
using platform::logging::ParseSeverity;
using platform::logging::ParseTraceLocation;
using platform::logging::ParseVmodule;
using platform::logging::Severity;

// The verbosity level: a decimal 32-bit number.
class LevelValue : public flag::Value {
 public:
  // The target is borrowed, not owned, and must outlive this value; the same holds for the two
  // classes below.
  explicit LevelValue(flag::Setting<std::int64_t>* target) : target_(target) {}
  flag::Error Set(const std::string& text) override {
    // The setting is 64 bits wide but receives a parsed int here, so the cast back to int in
    // LoggingOptionsOf loses nothing.
    int level = 0;
    if (!ParseLevel(text, &level)) return flag::kParseError;
    target_->Store(level);
    return std::nullopt;
  }
  std::string String() const override { return std::to_string(target_->Get()); }
  std::string ZeroText() const override { return "0"; }

 private:
  flag::Setting<std::int64_t>* target_;
};

// Keeps the severity as a number in the setting but gives it back as a name, so the default kError
// is listed by its name and not its number.
class SeverityValue : public flag::Value {
 public:
  explicit SeverityValue(flag::Setting<std::int64_t>* target) : target_(target) {}
  flag::Error Set(const std::string& text) override {
    Severity severity;
    if (!ParseSeverity(text, &severity)) return flag::kParseError;
    target_->Store(severity);
    return std::nullopt;
  }
  std::string String() const override {
    return platform::logging::SeverityName(static_cast<int>(target_->Get()));
  }
  std::string ZeroText() const override { return "info"; }

 private:
  flag::Setting<std::int64_t>* target_;
};

// A text option whose syntax is checked when set (vmodule, log_backtrace_at).
class CheckedTextValue : public flag::Value {
 public:
  using Check = bool (*)(const std::string&);
  // `check` is a plain function pointer, so it can carry no state and needs no lifetime of its
  // own.
  CheckedTextValue(flag::Setting<std::string>* target, Check check)
      : target_(target), check_(check) {}
  flag::Error Set(const std::string& text) override {
    if (!check_(text)) return flag::kParseError;
    // Stores the text exactly as given, not its parsed form, so String returns what was set.
    target_->Store(text);
    return std::nullopt;
  }
  std::string String() const override { return target_->Get(); }

 private:
  flag::Setting<std::string>* target_;
  Check check_;
};

// Only the verdict of the parse is used; the entries are dropped and the setting keeps the text.
bool ValidVmodule(const std::string& text) {
  std::vector<std::pair<std::string, int>> entries;
  return ParseVmodule(text, &entries);
}

bool ValidTraceLocation(const std::string& text) {
  std::string file;
  int line = 0;
  return ParseTraceLocation(text, &file, &line);
}

}  // namespace

// The set keeps pointers into `settings`, which must outlive it.
void RegisterLoggingOptions(flag::FlagSet& set, LoggingSettings& settings) {
  set.StringVar(&settings.log_dir, "log_dir", "",
                "If non-empty, write log files in this directory");
  set.StringVar(&settings.log_file, "log_file", "", "If non-empty, use this log file");
  set.BoolVar(&settings.logtostderr, "logtostderr", false,
              "log to standard error instead of files");
  set.BoolVar(&settings.alsologtostderr, "alsologtostderr", true,
              "log to standard error as well as files");
  // Var takes no default argument, unlike StringVar and BoolVar, so the default goes into the
  // setting before the value is registered. The other Var options below follow the same order.
  settings.v.Store(0);
  set.Var(std::make_shared<LevelValue>(&settings.v), "v", "number for the log level verbosity");
  set.BoolVar(&settings.skip_headers, "skip_headers", false,
              "If true, avoid header prefixes in the log messages");
  settings.stderrthreshold.Store(platform::logging::kError);
  set.Var(std::make_shared<SeverityValue>(&settings.stderrthreshold), "stderrthreshold",
          "logs at or above this threshold go to stderr");
  // Stored directly, so the empty default does not pass through ValidVmodule; a text set later
  // does.
  settings.vmodule.Store("");
  set.Var(std::make_shared<CheckedTextValue>(&settings.vmodule, &ValidVmodule), "vmodule",
          "comma-separated list of pattern=N settings for file-filtered logging");
  settings.log_backtrace_at.Store("");
  set.Var(std::make_shared<CheckedTextValue>(&settings.log_backtrace_at, &ValidTraceLocation),
          "log_backtrace_at", "when logging hits line file:N, emit a stack trace");
}

// Never freed, so the pointers held by the flag set stay valid until the process ends.
LoggingSettings& ProcessLoggingSettings() {
  static LoggingSettings* settings = new LoggingSettings();
  return *settings;
}

// Takes a snapshot: an option changed afterwards, for example by a re-read of the ini file, does
// not reach Options already returned.
platform::logging::Options LoggingOptionsOf(const LoggingSettings& settings) {
  platform::logging::Options options;
  options.log_dir = settings.log_dir.Get();
  options.log_file = settings.log_file.Get();
  options.logtostderr = settings.logtostderr.Get();
  options.alsologtostderr = settings.alsologtostderr.Get();
  options.v = static_cast<int>(settings.v.Get());
  options.skip_headers = settings.skip_headers.Get();
  // The cast relies on the setting holding a real severity, which the default stored at
  // registration and the check in SeverityValue::Set provide.
  options.stderrthreshold = static_cast<Severity>(settings.stderrthreshold.Get());
  options.vmodule = settings.vmodule.Get();
  options.log_backtrace_at = settings.log_backtrace_at.Get();
  return options;
}

}  // namespace registrymain
