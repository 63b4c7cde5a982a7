// The interface of a permission-group store, and the change notifications it
// hands out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/authorization/permissions/types/types.h"

namespace permissions::backend {

// A change in the store: Type and Value are the kind of change ("CREATE",
// "WRITE", "REMOVE", "RENAME", "CHMOD", "OVERFLOW"), Key what changed.
struct DBEvent {
  std::string Type;
  std::string Key;
  std::string Value;
};

// A failed store operation, with the system's reason.
struct Error {
  std::string message;
};

// A running watch: notifications stop when it is destroyed (a notification
// being delivered finishes first).
class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Removes the group; a group that does not exist is not an error.
  virtual std::optional<Error> Delete(const std::string& name) = 0;
  // The group's current state, or nothing when it is missing or unreadable.
  virtual std::optional<types::Group> Get(const std::string& name) = 0;
  // Every readable group.
  virtual std::vector<types::Group> List() = 0;
  // Saves the group as its new current state.
  virtual std::optional<Error> Set(const types::Group& group) = 0;
  // Calls `on_change` (from a thread of the backend's) for every change of
  // the store until the handle is destroyed; null when watching cannot be
  // set up. Each call sets up a watch of its own.
  virtual std::unique_ptr<WatchHandle> Watch(std::function<void(const DBEvent&)> on_change) = 0;
  // A value that every completed change of the store, through any process
  // on any host, replaces by a new one; read with one small read. Nothing
  // when the store cannot tell (then only Watch and periodic refills keep a
  // cache current).
  virtual std::optional<std::string> ChangeStamp() { return std::nullopt; }
};

}  // namespace permissions::backend
