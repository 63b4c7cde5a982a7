/*
 * Keeps settings of arbitrary type under text keys, with one mutex guarding the map. GetString
 * goes through Get, so it formats its own copy after the lock has been released.
 */
#include "common/config/config.h"

#include <cstdint>

namespace config {

std::optional<std::any> Manager::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(std::string(key));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::string Manager::GetString(std::string_view key) const {
  std::optional<std::any> value = Get(key);
  if (!value) return {};
  // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
  // exact stored type only, so a float or an unsigned falls through to the empty text.
  if (const auto* text = std::any_cast<std::string>(&*value)) return *text;
  if (const auto* text = std::any_cast<const char*>(&*value)) return *text;
  if (const auto* flag = std::any_cast<bool>(&*value)) return *flag ? "true" : "false";
  if (const auto* number = std::any_cast<int>(&*value)) return std::to_string(*number);
  if (const auto* number = std::any_cast<std::int64_t>(&*value)) return std::to_string(*number);
  if (const auto* number = std::any_cast<double>(&*value)) return std::to_string(*number);
  return {};
}

void Manager::Set(std::string_view key, std::any value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

Manager& GetConfigInstance() {
  static Manager instance;
  return instance;
}

}  // namespace config
