/*
 * Works out how one option is shown, taking the value name from the usage or from the value's
 * type, and leaving out a default that says nothing.
 */
#include "common/utils/flag/listing.h"

namespace flag {
namespace {

// "0" and "false" count as zero for every kind, so even a text option with default "0" is listed
// without one.
bool IsZeroValue(const Flag& flag) {
  const std::string& def = flag.DefValue;
  return def == flag.value->ZeroText() || def.empty() || def == "0" || def == "false";
}

}  // namespace

FlagDescription Describe(const Flag& flag) {
  FlagDescription description;
  const std::string& usage = flag.Usage;
  std::size_t open = usage.find('`');
  // A lone back-quote leaves close at npos, and the usage is then kept unchanged.
  std::size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
  if (close != std::string::npos) {
    description.value_name = usage.substr(open + 1, close - open - 1);
    description.usage = usage.substr(0, open) + description.value_name + usage.substr(close + 1);
  } else {
    description.usage = usage;
    std::string word = flag.value->TypeWord();
    if (!flag.value->IsBoolFlag() && !word.empty()) description.value_name = "(" + word + ")";
  }
  if (!IsZeroValue(flag)) description.default_text = flag.DefValue;
  return description;
}

}  // namespace flag
