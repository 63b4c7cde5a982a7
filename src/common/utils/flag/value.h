// The value kinds of the option set: each reads its text into a Setting it
// does not own (the Setting outlives the value) and shows it back as text.
// Set stores what it read even when it refuses the text (a number that does
// not parse becomes 0), as the command line's option parsing always has; the
// ini re-read puts the previous text back itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/utils/flag/setting.h"

namespace flag {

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

// The error texts of refused values ("parse error", "value out of range").
extern const char kParseError[];
extern const char kRangeError[];

// "1", "t", "true", ... and their false counterparts (see convert::ParseBool).
class BoolValue : public Value {
 public:
  explicit BoolValue(Setting<bool>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return true; }
  std::string TypeWord() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  Setting<bool>* target_;
};

// Signed 64-bit literals (decimal, 0x, 0o, 0b, leading-0 octal).
class IntValue : public Value {
 public:
  explicit IntValue(Setting<std::int64_t>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return std::to_string(target_->Get()); }
  std::string TypeWord() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }

 private:
  Setting<std::int64_t>* target_;
};

class UintValue : public Value {
 public:
  explicit UintValue(Setting<std::uint64_t>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return std::to_string(target_->Get()); }
  std::string TypeWord() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  Setting<std::uint64_t>* target_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(Setting<double>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override;
  std::string TypeWord() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  Setting<double>* target_;
};

// "1m30s", "-1.5h", "0" (see convert::ParseDuration).
class DurationValue : public Value {
 public:
  explicit DurationValue(Setting<Duration>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override;
  std::string TypeWord() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  Setting<Duration>* target_;
};

class StringValue : public Value {
 public:
  explicit StringValue(Setting<std::string>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return target_->Get(); }
  std::string TypeWord() const override { return "string"; }

 private:
  Setting<std::string>* target_;
};

// Set replaces the whole list, splitting at "," without trimming; the empty
// text is the empty list. Shown joined with ",".
class StringListValue : public Value {
 public:
  explicit StringListValue(Setting<std::vector<std::string>>* target) : target_(target) {}
  Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  Setting<std::vector<std::string>>* target_;
};

// `text` cut at every `separator` (one more part than separators).
std::vector<std::string> SplitAt(const std::string& text, char separator);
// `text` without its leading and trailing spaces.
std::string TrimBlanks(const std::string& text);

}  // namespace flag
