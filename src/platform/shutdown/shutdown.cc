/*
 * Keeps stop callbacks on a stack guarded by one mutex: AtStop pushes, and RunStopHooks pops until
 * it is empty.
 */
#include "platform/shutdown/shutdown.h"

#include <mutex>
#include <utility>
#include <vector>

namespace platform::shutdown {
namespace {

std::mutex& HooksLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}

}  // namespace

void AtStop(std::function<void()> fn) {
  std::lock_guard<std::mutex> guard(HooksLock());
  Hooks().push_back(std::move(fn));
}

void RunStopHooks() {
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(HooksLock());
      if (Hooks().empty()) return;
      hook = std::move(Hooks().back());
      Hooks().pop_back();
    }
    // Called with the lock released, so a hook may itself call AtStop; what it adds runs next.
    if (hook) hook();
  }
}

}  // namespace platform::shutdown
