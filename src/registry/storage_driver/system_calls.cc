/*
 * Keeps one process-wide pointer to the calls in use, where null selects the POSIX ones; the
 * release store pairs with the acquire load.
 */
#include "registry/storage_driver/system_calls.h"

#include <atomic>

namespace storage_driver {

namespace {
std::atomic<SystemCalls*> current_calls{nullptr};
}  // namespace

SystemCalls& Calls() {
  SystemCalls* calls = current_calls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : platform::fs::PosixCalls();
}

void SetSystemCalls(SystemCalls* calls) { current_calls.store(calls, std::memory_order_release); }

}  // namespace storage_driver
