// A small process-wide key/value store for settings that are built once and
// read by several modules (the outbound client settings among them). Every
// access takes the store's lock.
#pragma once

#include <any>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace config {

class Manager {
 public:
  std::optional<std::any> Get(std::string_view key) const;
  // The value as text: texts as they are, booleans "true"/"false", numbers
  // in decimal; the empty text when absent or of another type.
  std::string GetString(std::string_view key) const;
  void Set(std::string_view key, std::any value);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::any> values_;
};

// The single instance, made empty on first use (thread-safe).
Manager& GetConfigInstance();

}  // namespace config
