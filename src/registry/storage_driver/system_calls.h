// The system calls through which the store reaches the file system. The
// store holds one SystemCalls (the POSIX one unless replaced); tests put in
// an implementation that fails chosen calls to prove the store's error paths.
#pragma once

#include "platform/fs/system_calls.h"

namespace storage_driver {

using platform::fs::PosixSystemCalls;
using platform::fs::SystemCalls;

// The store's calls. Like the store settings, replaced only while no store
// operation runs (start-up, or a test between operations); `calls` must
// outlive its use, nullptr restores the POSIX calls.
SystemCalls& Calls();
void SetSystemCalls(SystemCalls* calls);

}  // namespace storage_driver
